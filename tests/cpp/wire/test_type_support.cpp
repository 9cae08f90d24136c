// Type supports: registration data, round trips in both byte orders, and the
// refusal of every malformed payload without a crash or a large allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "wire_samples.hpp"

using namespace wire_test;
using eprosima::fastcdr::Cdr;
using eprosima::fastrtps::rtps::InstanceHandle_t;

// Bytes requested from operator new while a `CountAllocations` is alive.
namespace {
// Read by the replacement operator new below. They are atomic because allocation can happen on any
// thread.
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_allocated{0};
}  // namespace

// Replaces the global allocator for the whole test binary, and the default array form forwards
// here as well. A zero-byte request still gets a distinct block, and a failure throws bad_alloc.
void* operator new(size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocated += size;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
// The sized form ignores the size and frees the same way as the plain form.
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace {

// Resets the total before switching counting on, and the destructor only switches it off, so
// bytes() covers this scope alone. The state is global, so two live instances would share one
// total.
struct CountAllocations {
    CountAllocations() {
        g_allocated = 0;
        g_counting = true;
    }
    ~CountAllocations() { g_counting = false; }
    size_t bytes() const { return g_allocated.load(); }
};

// plain is the expected answer for both is_bounded() and is_plain(). type_size is the expected
// m_typeSize.
struct TypeRow {
    const char* name;
    std::function<std::unique_ptr<eprosima::fastdds::dds::TopicDataType>()> make;
    uint32_t type_size;
    bool plain;
};

// make returns the base TopicDataType, so one loop can check every row through the common
// interface.
template <class TS>
TypeRow row(const char* name, uint32_t type_size, bool plain) {
    return {name, [] { return std::make_unique<TS>(); }, type_size, plain};
}

// Each type_size equals that type's maximum from the size tables plus the 4-byte header, rounded
// up to a multiple of 4. For example, CommMsgResp gives 6 + 4 = 10, rounded to 12, and
// ArmJointsStatus gives 1 + 4 = 5, rounded to 8. plain is true exactly for the rows whose sample
// sets no string or sequence.
const TypeRow kTypeSupports[] = {
    row<ArmCancelPubSubType>("ArmCancel", 4, true),
    row<ArmJointsGoalPubSubType>("ArmJointsGoal", 27076, false),
    row<ArmJointsStatusPubSubType>("ArmJointsStatus", 8, true),
    row<ArmPoseGoal_Vector3PubSubType>("ArmPoseGoal_Vector3", 28, true),
    row<ArmPoseGoalPubSubType>("ArmPoseGoal", 316, false),
    row<ArmPoseStatusPubSubType>("ArmPoseStatus", 8, true),
    row<CommMsgSimplePubSubType>("CommMsgSimple", 524, false),
    row<CompressedImagePubSubType>("CompressedImage", 368, false),
    row<InteractionLedsPubSubType>("InteractionLeds", 272, false),
    row<LaserScanPubSubType>("LaserScan", 420, false),
    row<LogRecordPubSubType>("LogRecord", 792, false),
    row<NavigationGoalPubSubType>("NavigationGoal", 20, true),
    row<NavigationStatusPubSubType>("NavigationStatus", 8, true),
    row<SensorsPubSubType>("Sensors", 264, false),
    row<TestMessagePubSubType>("TestMessage", 272, false),
    row<Vector3PubSubType>("Vector3", 28, true),
    row<TwistPubSubType>("Twist", 60, true),
    row<CameraStreamingEnableReqPubSubType>("CameraStreamingEnableReq", 532, false),
    row<CameraStreamingEnableRespPubSubType>("CameraStreamingEnableResp", 272, false),
    row<CommMsgReqPubSubType>("CommMsgReq", 528, false),
    row<CommMsgRespPubSubType>("CommMsgResp", 12, true),
    row<CommRequestReqPubSubType>("CommRequestReq", 788, false),
    row<CommRequestRespPubSubType>("CommRequestResp", 272, false),
    row<EnableServiceReqPubSubType>("EnableServiceReq", 532, false),
    row<EnableServiceRespPubSubType>("EnableServiceResp", 532, false),
    row<RegisterAppReqPubSubType>("RegisterAppReq", 536, false),
    row<RegisterAppRespPubSubType>("RegisterAppResp", 536, false),
    row<TestServiceReqPubSubType>("TestServiceReq", 16, true),
    row<TestServiceRespPubSubType>("TestServiceResp", 12, true),
};

// No type defines a key, so getKey must return false and leave the handle untouched.
// deleteData(nullptr) must not fail either.
TEST(TypeSupportTable, NameSizeBoundsAndKey) {
    for (const auto& r : kTypeSupports) {
        SCOPED_TRACE(r.name);
        auto ts = r.make();
        EXPECT_EQ(ts->getName(), std::string(r.name));
        EXPECT_EQ(ts->m_typeSize, r.type_size);
        EXPECT_EQ(ts->is_bounded(), r.plain);
        EXPECT_EQ(ts->is_plain(), r.plain);
        EXPECT_FALSE(ts->m_isGetKeyDefined);

        void* data = ts->createData();
        ASSERT_NE(data, nullptr);
        InstanceHandle_t handle;
        // Marking one byte makes any write by getKey show up in the comparison below.
        handle.value[0] = 0x5a;
        const InstanceHandle_t before = handle;
        EXPECT_FALSE(ts->getKey(data, &handle, true));
        EXPECT_EQ(handle, before);
        ts->deleteData(data);
        ts->deleteData(nullptr);
    }
}

// Per type: the key buffer, round trips, in-place construction and the
// truncation sweep, over a filled sample.
template <class TS>
class EveryType : public ::testing::Test {};
TYPED_TEST_SUITE(EveryType, AllTypeSupports);

TYPED_TEST(EveryType, KeyBufferIsZeroedAndDefaultsCompareEqual) {
    using T = typename TypeParam::type;
    TypeParam ts;
    ASSERT_NE(ts.m_keyBuffer, nullptr);
    // Only the first 16 bytes of the key buffer are checked.
    EXPECT_TRUE(std::all_of(ts.m_keyBuffer, ts.m_keyBuffer + 16, [](auto b) { return b == 0; }));
    std::unique_ptr<T> created(static_cast<T*>(ts.createData()));
    EXPECT_TRUE(*created == T{});
    // ArmCancel has no fields, so its sample is its default. For every other type this ensures the
    // round trips below compare non-default values.
    if (!std::is_same_v<T, ArmCancel>) EXPECT_FALSE(sample<T>() == T{});
}

// The type support writes the host's byte order, and that output must equal encode_with
// little-endian, so these tests assume a little-endian host. The big-endian copy must have the
// same size because padding does not depend on order.
TYPED_TEST(EveryType, RoundTripsInBothByteOrders) {
    using T = typename TypeParam::type;
    TypeParam ts;
    const T original = sample<T>();

    const Bytes little = encode(ts, original);
    EXPECT_EQ(little.size(), ts.getSerializedSizeProvider(const_cast<T*>(&original))());
    EXPECT_EQ(little, encode_with(original, Cdr::LITTLE_ENDIANNESS));
    const Bytes big = encode_with(original, Cdr::BIG_ENDIANNESS);
    ASSERT_EQ(big.size(), little.size());

    for (const Bytes* bytes : {&little, &big}) {
        T back;
        // 77 matches neither byte order's code, so the check below shows that each decode
        // overwrote it.
        uint16_t encapsulation = 77;
        ASSERT_TRUE(decode(ts, *bytes, back, &encapsulation));
        EXPECT_TRUE(back == original);
        EXPECT_EQ(encapsulation, bytes == &little ? CDR_LE : CDR_BE);
    }

    // Copies and moves carry every field.
    T copy(original);
    // copy is moved from before assigned takes moved, and moved is moved from only after that
    // copy. Each source is still intact when it is used.
    T moved(std::move(copy));
    T assigned;
    assigned = moved;
    T move_assigned;
    move_assigned = std::move(moved);
    EXPECT_TRUE(assigned == original);
    EXPECT_TRUE(move_assigned == original);
}

// Every length from 0 to one short of the whole encoding must fail. Lengths 0–3 hit the header
// checks. Refusing the longest prefix also shows that the encoding ends without trailing padding,
// because dropping its last byte cuts into a field.
TYPED_TEST(EveryType, EveryProperPrefixIsRefused) {
    using T = typename TypeParam::type;
    TypeParam ts;
    const Bytes full = encode(ts, sample<T>());
    for (size_t length = 0; length < full.size(); ++length) {
        T out;
        EXPECT_FALSE(decode(ts, Bytes(full.begin(), full.begin() + length), out))
            << "prefix of " << length << " of " << full.size() << " bytes";
    }
}

// A capacity one byte short must be refused without changing length, so the 3 stays. An exact
// capacity succeeds and sets length to the full size. For ArmCancel the short payload is 3 bytes,
// which is below even the header.
TYPED_TEST(EveryType, TooSmallPayloadIsRefusedAndLengthKept) {
    using T = typename TypeParam::type;
    TypeParam ts;
    T value = sample<T>();
    const uint32_t needed = ts.getSerializedSizeProvider(&value)();
    SerializedPayload_t payload(needed - 1);
    payload.length = 3;
    EXPECT_FALSE(ts.serialize(&value, &payload));
    EXPECT_EQ(payload.length, 3u);
    SerializedPayload_t exact(needed);
    EXPECT_TRUE(ts.serialize(&value, &exact));
    EXPECT_EQ(exact.length, needed);
}

TYPED_TEST(EveryType, ConstructSampleOnlyForPlainTypes) {
    using T = typename TypeParam::type;
    TypeParam ts;
    // The 0xAB fill shows any write. For plain types the default-built object must equal T{}, and
    // it is destroyed by hand because the byte array, not an object, owns the storage.
    // std::launder is needed to reach that new object through a pointer derived from the array.
    alignas(T) unsigned char memory[sizeof(T)];
    std::fill(std::begin(memory), std::end(memory), 0xAB);
    if (ts.is_plain()) {
        ASSERT_TRUE(ts.construct_sample(memory));
        T* built = std::launder(reinterpret_cast<T*>(memory));
        EXPECT_TRUE(*built == T{});
        built->~T();
    } else {
        EXPECT_FALSE(ts.construct_sample(memory));
        EXPECT_TRUE(std::all_of(std::begin(memory), std::end(memory),
                                [](unsigned char b) { return b == 0xAB; }));
    }
}

// The provider reads the object on each call, not when it is created. app_id "abc" gives 4 header
// bytes, 8 bytes of string and 5 bytes of empty message, so 17. Changing message to "12345" adds 5
// characters, so 22. ArmCancel has only the header.
TEST(TypeSupport, SizeProviderComputesWhenCalled) {
    CommMsgSimplePubSubType ts;
    CommMsgSimple m;
    m.app_id("abc");
    auto provider = ts.getSerializedSizeProvider(&m);
    EXPECT_EQ(provider(), 17u);
    m.message("12345");
    EXPECT_EQ(provider(), 22u);

    ArmCancelPubSubType cancel_ts;
    ArmCancel cancel;
    EXPECT_EQ(cancel_ts.getSerializedSizeProvider(&cancel)(), 4u);
    EXPECT_EQ(encode(cancel_ts, cancel), hex("00010000"));
}

TEST(TypeSupport, SerializeIntoNoMemoryIsRefused) {
    SensorsPubSubType ts;
    Sensors s;
    // A default payload has no capacity. A null payload and a null source are refused as well.
    SerializedPayload_t empty;
    EXPECT_FALSE(ts.serialize(&s, &empty));
    EXPECT_FALSE(ts.serialize(&s, nullptr));
    EXPECT_FALSE(ts.deserialize(nullptr, &s));
}

// Twenty zero bytes would read as valid doubles, so only the length can cause the refusal: the
// Twist body needs 56 bytes.
TEST(TypeSupport, TwistWithTwentyBodyBytesIsRefused) {
    TwistPubSubType ts;
    Twist t;
    EXPECT_FALSE(decode(ts, cat(hex("00010000"), Bytes(20, 0)), t));
}

struct Malformed {
    const char* name;
    std::string payload;  // a CommMsgResp payload, hex
};

// Each case changes one thing in the valid payload accepted below. The first header byte must be
// 0, the kind byte may set only its two low bits, booleans must be 0 or 1, and the body must be
// complete.
const Malformed kMalformed[] = {
    {"empty", ""},
    {"one header byte", "00"},
    {"three header bytes", "000100"},
    {"header only", "00010000"},
    {"first header byte not zero", "01010000 07000000 0100"},
    {"first header byte 0x80", "80010000 07000000 0100"},
    {"kind bit 2", "00050000 07000000 0100"},
    {"kind bit 7", "00810000 07000000 0100"},
    {"kind byte 0xff", "00ff0000 07000000 0100"},
    {"boolean 2", "00010000 07000000 0200"},
    {"boolean 0xff", "00010000 07000000 ff00"},
    {"body one byte short", "00010000 07000000 01"},
};

TEST(TypeSupport, MalformedHeadersAndBodiesAreRefused) {
    CommMsgRespPubSubType ts;
    for (const auto& m : kMalformed) {
        CommMsgResp r;
        EXPECT_FALSE(decode(ts, hex(m.payload), r)) << m.name;
    }
    CommMsgResp r;
    EXPECT_TRUE(decode(ts, hex("00010000 07000000 0100"), r));
}

TEST(TypeSupport, EveryBooleanByteAboveOneIsRefused) {
    NavigationGoalPubSubType ts;
    // Byte 4 is the first body byte, the cancel boolean. The loop expects 0 and 1 to be accepted
    // and every value from 2 to 255 to be refused.
    Bytes bytes = hex("00010000 00000000 0000803f 00000040 0000003f");
    for (int value = 0; value < 256; ++value) {
        bytes[4] = static_cast<uint8_t>(value);
        NavigationGoal g;
        EXPECT_EQ(decode(ts, bytes, g), value <= 1) << "boolean byte " << value;
    }
}

struct HugeCount {
    const char* name;
    std::function<bool(const Bytes&)> decode;
    std::string payload;  // hex
};

template <class TS>
std::function<bool(const Bytes&)> decoder() {
    return [](const Bytes& b) {
        // The type support and the output are built inside the counted scope, so their own
        // allocations fall under the limit checked below.
        TS ts;
        typename TS::type out;
        return decode(ts, b, out);
    };
}

// Counts and lengths that the remaining bytes cannot hold: refused before any
// allocation of their size (a few hundred bytes of bookkeeping at most).
const HugeCount kHugeCounts[] = {
    {"string length 0xFFFFFFFF", decoder<SensorsPubSubType>(), "00010000 ffffffff 6162"},
    {"string length one past the end", decoder<SensorsPubSubType>(), "00010000 05000000 61626364"},
    {"octets 0xFFFFFFFF", decoder<CompressedImagePubSubType>(),
     "00010000 01000000 00000000 ffffffff 0102"},
    {"floats 0xFFFFFFFF", decoder<LaserScanPubSubType>(),
     "00010000 00000000 00000000 00000000 ffffffff 00000000"},
    {"floats: count equals the remaining bytes", decoder<LaserScanPubSubType>(),
     "00010000 00000000 00000000 00000000 e8030000" + std::string(2000, '0')},
    {"doubles 0xFFFFFFFF", decoder<ArmJointsGoalPubSubType>(),
     "00010000 01000000 00000000 00000000 ffffffff 00000000 000000000000f03f"},
    {"strings 0xFFFFFFFF", decoder<ArmJointsGoalPubSubType>(),
     "00010000 01000000 00000000 ffffffff 01000000 00"},
    {"strings 0x40000000", decoder<ArmJointsGoalPubSubType>(),
     "00010000 01000000 00000000 00000040 01000000 00"},
    {"strings: count equals the remaining bytes", decoder<ArmJointsGoalPubSubType>(),
     "00010000 01000000 00000000 e8030000" + std::string(2000, '0')},
    {"nested string length 0xFFFFFFFF", decoder<ArmPoseGoalPubSubType>(),
     "00010000 ffffffff 00000000"},
};

// The input is built before counting starts. Inside the scope, everything decode allocates must
// stay under 1024 bytes, so a buffer sized from the bogus count would show.
TEST(TypeSupport, HugeCountsAreRefusedBeforeAllocating) {
    for (const auto& c : kHugeCounts) {
        const Bytes bytes = hex(c.payload);
        CountAllocations count;
        EXPECT_FALSE(c.decode(bytes)) << c.name;
        EXPECT_LT(count.bytes(), 1024u) << c.name;
    }
}

// The reader stores fields as it goes, so a refused decode can leave the object partly
// overwritten. message, plain and severity hold the decoded values, while timestamp, which is
// never reached, keeps the sample's.
TEST(TypeSupport, FailedDecodeLeavesEarlierFieldsWritten) {
    LogRecordPubSubType ts;
    LogRecord r = sample<LogRecord>();
    // message "m", plain true, severity 2, then a channel cut short
    EXPECT_FALSE(decode(ts, hex("00010000 02000000 6d00 01 00 02000000 09000000 6162"), r));
    EXPECT_EQ(r.message(), "m");
    EXPECT_EQ(r.severity(), 2u);
    EXPECT_EQ(r.timestamp(), sample<LogRecord>().timestamp());
}

TEST(TypeSupport, LargeSamplesRoundTrip) {
    ArmJointsGoalPubSubType ts;
    ArmJointsGoal g;
    for (int i = 0; i < 1000; ++i) {
        g.joints_names().push_back("joint_" + std::to_string(i));
        g.joints_goals().push_back(i * 0.001);
    }
    ArmJointsGoal back;
    ASSERT_TRUE(decode(ts, encode(ts, g), back));
    EXPECT_TRUE(back == g);

    CompressedImagePubSubType image_ts;
    CompressedImage image;
    // One MiB is far above CompressedImage's maximum of 364. The distinct last byte would show a
    // lost or shifted tail.
    image.data().assign(1 << 20, 0x5C);
    image.data().back() = 0x01;
    CompressedImage image_back;
    // The 7 stale bytes check that decoding replaces the data rather than appending to it.
    image_back.data().assign(7, 0);
    ASSERT_TRUE(decode(image_ts, encode(image_ts, image), image_back));
    EXPECT_TRUE(image_back == image);
}

}  // namespace
