// The exact bytes of the wire format: golden payloads, the reader's rules in
// both byte orders, and the maximum sizes.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "wire_samples.hpp"

using namespace wire_test;
using eprosima::fastcdr::Cdr;

namespace {

// One golden case: GoldenPayload checks the result of encode() against a fixed 4-byte header
// followed by the hex body, and checks size() against the body length. A layout change therefore
// shows up as a byte mismatch, a size mismatch, or both.
struct Golden {
    const char* name;
    std::function<Bytes()> encode;  // whole payload as the type support writes it
    // hex() drops the spaces, so they only group the bytes for reading and may fall anywhere.
    std::string body;               // expected body after the header, hex
    std::function<size_t()> size;   // getCdrSerializedSize(sample, 0)
};

// Names the case in test listings instead of dumping the object's bytes.
void PrintTo(const Golden& g, std::ostream* os) { *os << g.name; }

// Both lambdas capture make by value and call it again each time, so encode and size each work on
// a freshly built object. The size is taken from offset 0, so the test relies on alignment being
// counted from the start of the body, not from the start of the header.
template <class TS>
Golden golden(const char* name, std::function<typename TS::type()> make, std::string body) {
    return {name,
            [make] {
                TS ts;
                return encode(ts, make());
            },
            std::move(body), [make] { return TS::type::getCdrSerializedSize(make(), 0); }};
}

// With the four-character name, the string takes 9 bytes: a length word of 5 (characters plus
// NUL), "abcd", and the NUL. The next field then needs padding. Joint names stay empty.
ArmJointsGoal joints_goal(std::vector<double> goals) {
    ArmJointsGoal g;
    g.arm_name("abcd");
    g.joints_goals() = std::move(goals);
    return g;
}

// Bodies are in little-endian order, matching the header checked below. CDR places each primitive
// at a multiple of its own size, counted from the body start. Strings are a uint32 length that
// includes the NUL, then the characters. Sequences are a uint32 count, then the elements. Trace
// for "doubles aligned to 8": the name fills 0–8, padding runs to 12, the empty names count fills
// 12–15, the goals count fills 16–19, padding fills 20–23, and the double sits at 24.
const Golden kGoldens[] = {
    golden<ArmCancelPubSubType>(
        "empty type", [] { return ArmCancel{}; }, ""),
    golden<CommMsgSimplePubSubType>(
        "string then empty string",
        [] {
            // The message is left empty, and an empty string still writes a length of 1 and one
            // NUL. That gives 4 + 4 + 4 + 1 = 13 body bytes.
            CommMsgSimple m;
            m.app_id("abc");
            return m;
        },
        "04000000 61626300 01000000 00"),
    golden<NavigationGoalPubSubType>(
        "boolean padded before floats",
        [] {
            // cancel stays false, but it still takes one byte, followed by three padding bytes, so
            // x starts at offset 4.
            NavigationGoal g;
            g.x(1.0F);
            g.y(2.0F);
            g.angle(0.5F);
            return g;
        },
        "00000000 0000803f 00000040 0000003f"),
    golden<ArmJointsGoalPubSubType>(
        "doubles aligned to 8 after the count", [] { return joints_goal({1.0}); },
        "05000000 61626364 00000000 00000000 01000000 00000000"
        "000000000000f03f"),
    golden<ArmJointsGoalPubSubType>(
        "empty sequence has no padding after its count", [] { return joints_goal({}); },
        "05000000 61626364 00000000 00000000 00000000"),
    golden<ArmJointsGoalPubSubType>(
        "sequence of strings",
        [] {
            // Each element string starts at a multiple of 4. The empty middle name therefore costs
            // its length word, one NUL and three padding bytes. The empty goals count ends the
            // body at 40 bytes.
            ArmJointsGoal g;
            g.joints_names() = {"ab", "", "c"};
            return g;
        },
        "01000000 00000000 03000000 03000000 61620000 01000000 00000000 02000000 6300 0000"
        "00000000"),
    golden<LaserScanPubSubType>(
        "floats then empty sequence",
        [] {
            // Only the second of the three floats is set. The other bytes stay zero, and an empty
            // ranges count closes the 16 bytes.
            LaserScan s;
            s.angle_min(-1.0F);
            return s;
        },
        "00000000 000080bf 00000000 00000000"),
    golden<CompressedImagePubSubType>(
        "octets need no padding",
        [] {
            // The format takes 4 + 2 bytes plus 2 of padding, so the count sits at 8. The three
            // octets follow with no padding before or after them: 15 bytes in all.
            CompressedImage c;
            c.format("j");
            c.data() = {1, 2, 3};
            return c;
        },
        "02000000 6a00 0000 03000000 010203"),
    golden<TwistPubSubType>(
        "nested structures inline",
        [] {
            // The nested structures add no length or header of their own. Six doubles plus time
            // make 56 bytes, which is the same as Twist's maximum in the size table.
            Twist t;
            t.linear().x(1.0);
            t.angular().z(-2.0);
            t.time(0.5);
            return t;
        },
        "000000000000f03f 0000000000000000 0000000000000000 0000000000000000"
        "0000000000000000 00000000000000c0 000000000000e03f"),
    golden<CommMsgRespPubSubType>(
        "id, boolean, octet",
        [] {
            // error stays 0, and nothing pads after the final one-byte field, so the body is 6
            // bytes. That is also CommMsgResp's maximum.
            CommMsgResp r;
            r.request_id(7);
            r.result(true);
            return r;
        },
        "07000000 01 00"),
    golden<CameraStreamingEnableReqPubSubType>(
        "string after one-byte field starts at 8",
        [] {
            // request_id fills 0–3 and enable takes byte 4. Three padding bytes bring the
            // camera_name length word to offset 8.
            CameraStreamingEnableReq r;
            r.request_id(1);
            r.enable(true);
            r.camera_name("abc");
            r.encoder("raw");
            return r;
        },
        "01000000 01000000 04000000 61626300 04000000 72617700"),
    golden<RegisterAppReqPubSubType>(
        "default request: REGISTER and empty strings", [] { return RegisterAppReq{}; },
        "00000000 01000000 00000000 00000000 00000000 01000000 00"),
    golden<RegisterAppReqPubSubType>(
        "enumeration as uint32",
        [] {
            // The action is written as a plain 4-byte word at offset 16, just like the app token
            // before it at 12.
            RegisterAppReq r;
            r.action(ENABLE_COMM_SERVER);
            r.app_token(-2);
            return r;
        },
        "00000000 01000000 00000000 feffffff 01000000 01000000 00"),
    golden<LogRecordPubSubType>(
        "boolean and uint32 between strings",
        [] {
            // plain takes the byte right after the NUL of "m". Only one padding byte then comes
            // before severity at 8. The two empty strings follow at 12 and 20, and the body ends
            // at 25.
            LogRecord r;
            r.message("m");
            r.plain(true);
            r.severity(5);
            return r;
        },
        "02000000 6d00 01 00 05000000 01000000 00 000000 01000000 00"),
    golden<InteractionLedsPubSubType>(
        "octet then float realigns",
        [] {
            // The octet id lands at 7 and fills the gap left by "ab". The float therefore already
            // starts at 8, and the body is 12 bytes.
            InteractionLeds l;
            l.leds_group("ab");
            l.id(3);
            l.duration(1.0F);
            return l;
        },
        "03000000 616200 03 0000803f"),
    golden<TestServiceReqPubSubType>(
        "fixed layout of test request",
        [] {
            // Three 4-byte words and no padding, which matches the 12-byte maximum for this type.
            TestServiceReq r;
            r.request_id(1);
            r.a(2);
            r.b(-1);
            return r;
        },
        "01000000 02000000 ffffffff"),
};

class GoldenPayload : public ::testing::TestWithParam<Golden> {};

// The header bytes are those written for little-endian CDR. The size check confirms that
// getCdrSerializedSize from 0 counts exactly the body, padding included, without the 4 header
// bytes.
TEST_P(GoldenPayload, MatchesBytesAndSize) {
    const Golden& g = GetParam();
    const Bytes payload = g.encode();
    ASSERT_GE(payload.size(), 4u);
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 4), hex("00010000"));
    const Bytes body(payload.begin() + 4, payload.end());
    EXPECT_EQ(body, hex(g.body));
    EXPECT_EQ(g.size(), body.size());
}

// gtest parameter names may hold only letters, digits and underscores, so every other character
// becomes '_'. The unsigned char cast keeps isalnum defined for bytes above 127.
INSTANTIATE_TEST_SUITE_P(Wire, GoldenPayload, ::testing::ValuesIn(kGoldens), [](const auto& info) {
    std::string n = info.param.name;
    for (auto& c : n) {
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return n;
});

// Big-endian payloads written by hand: the reader honours the header's byte
// order whatever the host is.
TEST(WireByteOrder, HandWrittenBigEndianDecodesLikeLittleEndian) {
    // Padding sits in the same places as in little-endian, because alignment does not depend on
    // byte order. Only the bytes inside each word are reversed.
    NavigationGoalPubSubType nav_ts;
    NavigationGoal nav;
    // 99 matches neither byte order's code. Reading 0 afterwards therefore shows that deserialize
    // recorded the big-endian header in the payload.
    uint16_t encapsulation = 99;
    ASSERT_TRUE(
        decode(nav_ts, hex("00000000 01 000000 3f800000 c0000000 3f000000"), nav, &encapsulation));
    EXPECT_EQ(encapsulation, 0);
    EXPECT_TRUE(nav.cancel());
    EXPECT_EQ(nav.x(), 1.0F);
    EXPECT_EQ(nav.y(), -2.0F);
    EXPECT_EQ(nav.angle(), 0.5F);

    ArmJointsGoalPubSubType arm_ts;
    ArmJointsGoal arm;
    // The name fills 0–8 and is padded to 12. The names count is at 12, and "j" (length 2) sits at
    // 16–21, padded to 24. The goals count is at 24, with 4 padding bytes, so the first double
    // lands at 32.
    ASSERT_TRUE(decode(arm_ts,
                       hex("00000000 00000005 61626364 00 000000 00000001 00000002 6a00 0000"
                           "00000002 00000000 3ff0000000000000 c000000000000000"),
                       arm, &encapsulation));
    EXPECT_EQ(encapsulation, 0);
    EXPECT_EQ(arm.arm_name(), "abcd");
    EXPECT_EQ(arm.joints_names(), std::vector<std::string>{"j"});
    EXPECT_EQ(arm.joints_goals(), (std::vector<double>{1.0, -2.0}));

    RegisterAppReqPubSubType reg_ts;
    RegisterAppReq reg;
    // Both strings here have length 0 and no NUL, which the reader accepts as empty. With no
    // characters to pad, the token follows directly at 8.
    ASSERT_TRUE(decode(reg_ts, hex("00000000 00000009 00000000 fffffffe 00000002 00000000"), reg));
    EXPECT_EQ(reg.request_id(), 9);
    EXPECT_EQ(reg.app_token(), -2);
    EXPECT_EQ(reg.action(), DEREGISTER);
}

// The Sensors body is a single string, so each case body is only that string's length word and
// bytes.
struct StringCase {
    const char* name;
    std::string body;      // a Sensors body
    std::string expected;  // the text read
};

// The rules these cases cover: the length counts the NUL; a length of 0 gives an empty string;
// when the last byte is not NUL, all the bytes are kept; and only one final NUL is dropped, while
// inner ones stay.
const StringCase kStringReads[] = {
    {"terminated", "04000000 61626300", "abc"},
    {"zero length is empty", "00000000", ""},
    {"missing terminator keeps all bytes", "03000000 616263", "abc"},
    {"inner NUL kept, final NUL dropped", "04000000 61006200", std::string("a\0b", 3)},
    {"only a NUL", "01000000 00", ""},
};

TEST(WireStrings, ReaderRules) {
    SensorsPubSubType ts;
    for (const auto& c : kStringReads) {
        SCOPED_TRACE(c.name);
        Sensors s;
        // Pre-filling shows that each read replaces the old text, including the reads that produce
        // an empty string.
        s.data("previous");
        ASSERT_TRUE(decode(ts, cat(hex("00010000"), hex(c.body)), s));
        EXPECT_EQ(s.data(), c.expected);
    }
}

// The size counts all five characters plus a NUL, but the written string stops at the first NUL:
// length 3, then "ab" and NUL. encode() returns only payload.length bytes, so the result is
// shorter than the size estimate.
TEST(WireStrings, WriterStopsAtFirstNulButSizeCountsAll) {
    SensorsPubSubType ts;
    Sensors s;
    s.data(std::string("ab\0cd", 5));
    EXPECT_EQ(Sensors::getCdrSerializedSize(s, 0), 4u + 5 + 1);
    EXPECT_EQ(encode(ts, s), hex("00010000 03000000 616200"));
}

// Sensors' maximum of 260 leaves 256 bytes for characters and NUL, yet 300 characters (length word
// 301) are written and read back whole. In the same way, LaserScan's 416 holds 12 bytes of floats,
// a count and 100 floats, and 250 floats still round trip.
TEST(WireStrings, LongerThanTheEstimatesTravelWhole) {
    SensorsPubSubType sensors_ts;
    Sensors s;
    s.data(std::string(300, 'x'));
    const Bytes bytes = encode(sensors_ts, s);
    EXPECT_EQ(Bytes(bytes.begin() + 4, bytes.begin() + 8), hex("2d010000"));  // 301
    Sensors back;
    ASSERT_TRUE(decode(sensors_ts, bytes, back));
    EXPECT_EQ(back.data(), s.data());

    LaserScanPubSubType scan_ts;
    LaserScan scan;
    scan.ranges().assign(250, 1.5F);
    LaserScan scan_back;
    ASSERT_TRUE(decode(scan_ts, encode(scan_ts, scan), scan_back));
    EXPECT_EQ(scan_back.ranges().size(), 250u);
}

// The enumeration travels as its raw 32-bit value, so 7, which matches no enumerator shown, comes
// back unchanged.
TEST(WireEnumeration, KeepsValuesOutOfRange) {
    RegisterAppReqPubSubType ts;
    RegisterAppReq r;
    r.action(static_cast<RegisterAppAction>(7));
    RegisterAppReq back;
    ASSERT_TRUE(decode(ts, encode(ts, r), back));
    EXPECT_EQ(static_cast<uint32_t>(back.action()), 7u);
    EXPECT_EQ(RegisterAppReq{}.action(), REGISTER);
    EXPECT_EQ(sizeof(RegisterAppAction), 4u);
}

// The second header byte 03 sets the parameter-list bit next to the little-endian bit, and "ab cd"
// fills the options bytes. The reader decodes the body regardless and ignores the three bytes
// after error.
TEST(WireReader, IgnoresOptionsParameterListFlagAndTrailingBytes) {
    CommMsgRespPubSubType ts;
    CommMsgResp r;
    ASSERT_TRUE(decode(ts, hex("00 03 ab cd 07000000 01 02 ffffff"), r));
    EXPECT_EQ(r.request_id(), 7);
    EXPECT_TRUE(r.result());
    EXPECT_EQ(r.error(), 2);
}

// max takes the starting offset and returns the largest possible body from there.
struct MaxCase {
    const char* name;
    size_t (*max)(size_t);
    size_t expected;
};

// Every entry is measured from offset 0 without the 4-byte header. The entries of 1 describe a
// body of a single byte.
const MaxCase kMessageMax[] = {
    {"ArmCancel", &ArmCancel::getMaxCdrSerializedSize, 0},
    {"ArmJointsGoal", &ArmJointsGoal::getMaxCdrSerializedSize, 27072},
    {"ArmJointsStatus", &ArmJointsStatus::getMaxCdrSerializedSize, 1},
    {"ArmPoseGoal_Vector3", &ArmPoseGoal_Vector3::getMaxCdrSerializedSize, 24},
    {"ArmPoseGoal", &ArmPoseGoal::getMaxCdrSerializedSize, 312},
    {"ArmPoseStatus", &ArmPoseStatus::getMaxCdrSerializedSize, 1},
    {"CommMsgSimple", &CommMsgSimple::getMaxCdrSerializedSize, 520},
    {"CompressedImage", &CompressedImage::getMaxCdrSerializedSize, 364},
    {"InteractionLeds", &InteractionLeds::getMaxCdrSerializedSize, 268},
    {"LaserScan", &LaserScan::getMaxCdrSerializedSize, 416},
    {"LogRecord", &LogRecord::getMaxCdrSerializedSize, 788},
    {"NavigationGoal", &NavigationGoal::getMaxCdrSerializedSize, 16},
    {"NavigationStatus", &NavigationStatus::getMaxCdrSerializedSize, 1},
    {"Sensors", &Sensors::getMaxCdrSerializedSize, 260},
    {"TestMessage", &TestMessage::getMaxCdrSerializedSize, 268},
    {"Vector3", &Vector3::getMaxCdrSerializedSize, 24},
    {"Twist", &Twist::getMaxCdrSerializedSize, 56},
};

const MaxCase kServiceMax[] = {
    {"CameraStreamingEnableReq", &CameraStreamingEnableReq::getMaxCdrSerializedSize, 528},
    {"CameraStreamingEnableResp", &CameraStreamingEnableResp::getMaxCdrSerializedSize, 268},
    {"CommMsgReq", &CommMsgReq::getMaxCdrSerializedSize, 524},
    {"CommMsgResp", &CommMsgResp::getMaxCdrSerializedSize, 6},
    {"CommRequestReq", &CommRequestReq::getMaxCdrSerializedSize, 784},
    {"CommRequestResp", &CommRequestResp::getMaxCdrSerializedSize, 268},
    {"EnableServiceReq", &EnableServiceReq::getMaxCdrSerializedSize, 528},
    {"EnableServiceResp", &EnableServiceResp::getMaxCdrSerializedSize, 528},
    {"RegisterAppReq", &RegisterAppReq::getMaxCdrSerializedSize, 532},
    {"RegisterAppResp", &RegisterAppResp::getMaxCdrSerializedSize, 532},
    {"TestServiceReq", &TestServiceReq::getMaxCdrSerializedSize, 12},
    {"TestServiceResp", &TestServiceResp::getMaxCdrSerializedSize, 8},
};

TEST(WireMaxSize, MessageTable) {
    for (const auto& c : kMessageMax) EXPECT_EQ(c.max(0), c.expected) << c.name;
}

TEST(WireMaxSize, ServiceTable) {
    for (const auto& c : kServiceMax) EXPECT_EQ(c.max(0), c.expected) << c.name;
}

// Starting at 4 gives 4 bytes less than starting at 0, so the maximum is not a fixed size: the
// padding before 8-byte values depends on the start. The key maximum instead returns the offset it
// was given, adding nothing for these keyless types.
TEST(WireMaxSize, DependsOnStartingOffset) {
    EXPECT_EQ(ArmJointsGoal::getMaxCdrSerializedSize(4), 27068u);
    EXPECT_EQ(ArmCancel::getKeyMaxCdrSerializedSize(0), 0u);
    EXPECT_EQ(ArmJointsGoal::getKeyMaxCdrSerializedSize(12), 12u);
}

// The actual size from a non-zero offset is what the stream appends there,
// e.g. for a nested structure inside a container.
TEST(WireSize, FromOffsetMatchesStream) {
    // For each start from 0 to 7, the buffer holds start lead-in bytes plus the computed size.
    // CORBA_CDR writes no encapsulation header and aligns from the buffer start, so the total
    // written must equal the buffer length exactly, padding after the lead-in included.
    const ArmJointsGoal g = sample<ArmJointsGoal>();
    for (size_t start = 0; start < 8; ++start) {
        Bytes bytes(start + ArmJointsGoal::getCdrSerializedSize(g, start), 0);
        eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(bytes.data()), bytes.size());
        Cdr stream(buffer, Cdr::DEFAULT_ENDIAN, Cdr::CORBA_CDR);
        stream.jump(start);
        g.serialize(stream);
        EXPECT_EQ(stream.getSerializedDataLength(), bytes.size()) << "start " << start;
    }
}

}  // namespace
