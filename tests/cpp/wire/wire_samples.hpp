// A filled sample of every message and service type (no field left at its
// default), and small helpers to encode and decode through a type support.
#ifndef TOVI_TESTS_WIRE_SAMPLES_HPP_
#define TOVI_TESTS_WIRE_SAMPLES_HPP_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <gtest/gtest.h>

#include "dds_types.hpp"

namespace wire_test {

using Bytes = std::vector<uint8_t>;
using eprosima::fastrtps::rtps::SerializedPayload_t;

// Declared only. Each type supplies a full specialisation below, and a typed test over a type
// without one cannot build.
template <class T>
T sample();

template <>
inline ArmCancel sample<ArmCancel>() {
    // The only sample that equals its type's default, because ArmCancel has no fields.
    return {};
}

template <>
inline ArmJointsGoal sample<ArmJointsGoal>() {
    ArmJointsGoal s;
    s.arm_name("arm_left");
    // The empty third name checks that an element with no characters still carries its length word
    // and NUL.
    s.joints_names() = {"shoulder", "elbow", "", "wrist"};
    s.joints_goals() = {0.5, -1.25, 3.0e-7, 2.0};
    return s;
}

template <>
inline ArmJointsStatus sample<ArmJointsStatus>() {
    ArmJointsStatus s;
    s.status(2);
    return s;
}

template <>
inline ArmPoseGoal_Vector3 sample<ArmPoseGoal_Vector3>() {
    ArmPoseGoal_Vector3 s;
    s.x(1.5);
    s.y(-2.5);
    // 1e300 lies outside float range, so any narrowing to float would fail the round trip.
    s.z(1e300);
    return s;
}

template <>
inline ArmPoseGoal sample<ArmPoseGoal>() {
    ArmPoseGoal s;
    s.arm_name("arm_right");
    s.position() = sample<ArmPoseGoal_Vector3>();
    s.orientation().x(0.1);
    s.orientation().y(0.2);
    s.orientation().z(-3.14);
    return s;
}

template <>
inline ArmPoseStatus sample<ArmPoseStatus>() {
    ArmPoseStatus s;
    s.status(1);
    return s;
}

template <>
inline CommMsgSimple sample<CommMsgSimple>() {
    CommMsgSimple s;
    s.app_id("app-7");
    s.message(R"({"k": [1, 2, 3]})");
    return s;
}

template <>
inline CompressedImage sample<CompressedImage>() {
    CompressedImage s;
    s.format("jpeg");
    // The values 0, 7, 14 and so on wrap modulo 256, so neighbouring bytes always differ, and the
    // length 301 is not a multiple of 4.
    for (int i = 0; i < 301; ++i) s.data().push_back(static_cast<uint8_t>(i * 7));
    return s;
}

template <>
inline InteractionLeds sample<InteractionLeds>() {
    InteractionLeds s;
    s.leds_group("ears");
    s.id(9);
    s.duration(2.5F);
    return s;
}

template <>
inline LaserScan sample<LaserScan>() {
    LaserScan s;
    s.angle_increment(0.01F);
    s.angle_min(-1.5F);
    s.angle_max(1.5F);
    s.ranges() = {0.25F, 1.0F, 12.5F};
    return s;
}

template <>
inline LogRecord sample<LogRecord>() {
    LogRecord s;
    s.message("hello");
    s.plain(true);
    s.severity(4);
    s.channel("app");
    s.timestamp("2024-01-02 03:04:05.678");
    return s;
}

template <>
inline NavigationGoal sample<NavigationGoal>() {
    NavigationGoal s;
    s.cancel(true);
    s.x(1.0F);
    s.y(-2.0F);
    s.angle(0.5F);
    return s;
}

template <>
inline NavigationStatus sample<NavigationStatus>() {
    NavigationStatus s;
    s.status(2);
    return s;
}

template <>
inline Sensors sample<Sensors>() {
    Sensors s;
    s.data(R"({"battery": 87})");
    return s;
}

template <>
inline TestMessage sample<TestMessage>() {
    TestMessage s;
    s.str1("t");
    s.flt1(-0.75F);
    s.int1(-123456);
    return s;
}

template <>
inline Vector3 sample<Vector3>() {
    Vector3 s;
    s.x(-1.0);
    s.y(0.0625);
    s.z(7.0);
    return s;
}

template <>
inline Twist sample<Twist>() {
    Twist s;
    s.linear() = sample<Vector3>();
    s.angular().z(0.3);
    s.time(1.5);
    return s;
}

template <>
inline CameraStreamingEnableReq sample<CameraStreamingEnableReq>() {
    CameraStreamingEnableReq s;
    s.request_id(-5);
    s.enable(true);
    s.camera_name("head_front");
    s.encoder("raw");
    return s;
}

template <>
inline CameraStreamingEnableResp sample<CameraStreamingEnableResp>() {
    CameraStreamingEnableResp s;
    s.request_id(11);
    s.error_code(3);
    s.error_msg("no such camera");
    return s;
}

template <>
inline CommMsgReq sample<CommMsgReq>() {
    CommMsgReq s;
    s.request_id(12);
    s.app_id("a");
    s.message("{}");
    return s;
}

template <>
inline CommMsgResp sample<CommMsgResp>() {
    CommMsgResp s;
    s.request_id(13);
    s.result(true);
    s.error(1);
    return s;
}

template <>
inline CommRequestReq sample<CommRequestReq>() {
    CommRequestReq s;
    s.request_id(14);
    s.app_id("app");
    s.command("ping");
    s.message("[1]");
    return s;
}

template <>
inline CommRequestResp sample<CommRequestResp>() {
    CommRequestResp s;
    s.request_id(15);
    s.result(true);
    s.error(2);
    s.response("pong");
    return s;
}

template <>
inline EnableServiceReq sample<EnableServiceReq>() {
    EnableServiceReq s;
    s.request_id(16);
    s.app_id("ab");
    s.app_token(-99);
    s.serv_name("arms");
    return s;
}

template <>
inline EnableServiceResp sample<EnableServiceResp>() {
    EnableServiceResp s;
    s.request_id(17);
    s.result(true);
    s.error(4);
    s.error_msg("e");
    s.extra_info(R"({"arms": ["left"]})");
    return s;
}

template <>
inline RegisterAppReq sample<RegisterAppReq>() {
    RegisterAppReq s;
    s.request_id(18);
    s.app_id("abc");
    // Four distinct bytes make a swapped or reversed word visible.
    s.app_token(0x12345678);
    // DEREGISTER differs from the default action, REGISTER.
    s.action(DEREGISTER);
    s.tovi_dds_version("0.5.0");
    return s;
}

template <>
inline RegisterAppResp sample<RegisterAppResp>() {
    RegisterAppResp s;
    s.request_id(19);
    s.result(true);
    s.permissions("arms motion");
    s.error(5);
    s.error_msg("x");
    return s;
}

template <>
inline TestServiceReq sample<TestServiceReq>() {
    TestServiceReq s;
    s.request_id(20);
    s.a(-7);
    // 1 << 30 puts a set bit in the highest byte of the word.
    s.b(1 << 30);
    return s;
}

template <>
inline TestServiceResp sample<TestServiceResp>() {
    TestServiceResp s;
    s.request_id(21);
    s.sum(42);
    return s;
}

// Every type support, as the list a typed test runs over: a new type needs a
// sample<T>() above before these tests compile.
template <class First, class... T>
struct TypesAfterFirst {
    using type = ::testing::Types<T...>;
};
// Each name the list passes to this macro becomes ", name", so the arguments begin with void and a
// comma. TypesAfterFirst then drops that void.
#define TOVI_WIRE_TYPE(T) , T
using AllTypeSupports = TypesAfterFirst<void TOVI_DDS_TYPE_SUPPORTS(TOVI_WIRE_TYPE)>::type;
#undef TOVI_WIRE_TYPE

// A payload holding a copy of `bytes`, with no spare capacity (the payload
// type copies its buffer pointer shallowly, hence no copies of this).
struct Payload {
    SerializedPayload_t p;
    // The capacity equals the input size, so the reader cannot see any byte beyond the given
    // input.
    explicit Payload(const Bytes& bytes) : p(static_cast<uint32_t>(bytes.size())) {
        // The copy is skipped for empty input, where the zero-capacity payload may have no buffer.
        if (!bytes.empty()) std::memcpy(p.data, bytes.data(), bytes.size());
        p.length = static_cast<uint32_t>(bytes.size());
    }
    Payload(const Payload&) = delete;
    Payload& operator=(const Payload&) = delete;
};

// Encodes through the type support into a zero-filled payload, so padding
// reads as zero.
template <class TS>
Bytes encode(TS& ts, const typename TS::type& value) {
    // The type-support calls take a non-const pointer, hence the casts. The provider's size
    // includes the 4-byte header.
    auto size = ts.getSerializedSizeProvider(const_cast<typename TS::type*>(&value))();
    SerializedPayload_t payload(size);
    std::memset(payload.data, 0, payload.max_size);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(ts.serialize(const_cast<typename TS::type*>(&value), &payload));
    // Uses length rather than the estimated size, so a string cut at an inner NUL yields only the
    // bytes actually written.
    return Bytes(payload.data, payload.data + payload.length);
}

// Encodes with the stream in the given byte order (big-endian payloads are
// built this way; the type support always writes the host's order).
template <class T>
Bytes encode_with(const T& value, eprosima::fastcdr::Cdr::Endianness order) {
    // The buffer is sized for body plus header. serialize_encapsulation writes the header for the
    // chosen order, and resize trims the result to what the stream actually wrote.
    Bytes bytes(T::getCdrSerializedSize(value, 0) + 4, 0);
    eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(bytes.data()), bytes.size());
    eprosima::fastcdr::Cdr stream(buffer, order, eprosima::fastcdr::Cdr::DDS_CDR);
    stream.serialize_encapsulation();
    value.serialize(stream);
    bytes.resize(stream.getSerializedDataLength());
    return bytes;
}

// Decodes through the type support; false when refused.
template <class TS>
bool decode(TS& ts, const Bytes& bytes, typename TS::type& out, uint16_t* encapsulation = nullptr) {
    Payload payload(bytes);
    bool ok = ts.deserialize(&payload.p, &out);
    // deserialize sets encapsulation from the header, and it is copied out even when the decode is
    // refused.
    if (encapsulation != nullptr) *encapsulation = payload.p.encapsulation;
    return ok;
}

// Two digits make one byte, for example "6a" gives 0x6a. A trailing odd digit is dropped, and a
// non-hex character makes std::stoi throw.
inline Bytes hex(const std::string& text) {
    Bytes out;
    unsigned value = 0;
    int digits = 0;
    for (char c : text) {
        if (c == ' ') continue;
        value = value * 16 + static_cast<unsigned>(std::stoi(std::string(1, c), nullptr, 16));
        if (++digits == 2) {
            out.push_back(static_cast<uint8_t>(value));
            value = 0;
            digits = 0;
        }
    }
    return out;
}

// a is taken by value, so the caller's vector is left as it was. This is used to put a header
// before a body.
inline Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace wire_test

#endif  // TOVI_TESTS_WIRE_SAMPLES_HPP_
