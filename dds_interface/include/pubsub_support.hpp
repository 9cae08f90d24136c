// What every generated type support does, written once. The encoding runs
// directly on the payload's memory; nothing may throw into the middleware, so
// every stream error ends as `false`.
#ifndef TOVI_DDS_PUBSUB_SUPPORT_HPP_
#define TOVI_DDS_PUBSUB_SUPPORT_HPP_

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastdds/rtps/common/InstanceHandle.h>
#include <fastdds/rtps/common/SerializedPayload.h>

namespace ddsmessages {
namespace pubsub {

using eprosima::fastrtps::rtps::SerializedPayload_t;

constexpr uint32_t kHeaderSize = 4;
constexpr size_t kKeyBufferSize = 16;

inline uint16_t encapsulation_of(const eprosima::fastcdr::Cdr& stream) {
    return stream.endianness() == eprosima::fastcdr::Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
}

// Checks the 4-byte encapsulation header before the stream sees it: first
// byte 0, kind byte with no bit beyond byte order and parameter list.
bool header_acceptable(const SerializedPayload_t& payload);

// The largest payload that can arrive: RTPS pads every serialized payload to
// a multiple of 4 on the wire and Fast DDS counts the padding in the received
// length. For a bounded type Fast DDS sizes the preallocated buffers of every
// endpoint of a topic in the process from the first one; a size without the
// padding would make a reader that came after a writer refuse every sample.
template <class T>
uint32_t type_size() {
    const uint32_t unpadded = static_cast<uint32_t>(T::getMaxCdrSerializedSize(0)) + kHeaderSize;
    return (unpadded + 3u) & ~3u;
}

template <class T>
bool serialize(const void* data, SerializedPayload_t* payload) noexcept {
    if (data == nullptr || payload == nullptr) return false;
    try {
        eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(payload->data),
                                             payload->max_size);
        eprosima::fastcdr::Cdr stream(buffer, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN,
                                      eprosima::fastcdr::Cdr::DDS_CDR);
        payload->encapsulation = encapsulation_of(stream);
        stream.serialize_encapsulation();
        static_cast<const T*>(data)->serialize(stream);
        payload->length = static_cast<uint32_t>(stream.getSerializedDataLength());
        return true;
    } catch (...) {
        return false;
    }
}

template <class T>
bool deserialize(SerializedPayload_t* payload, void* data) noexcept {
    if (data == nullptr || payload == nullptr || !header_acceptable(*payload)) return false;
    try {
        eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(payload->data),
                                             payload->length);
        eprosima::fastcdr::Cdr stream(buffer, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN,
                                      eprosima::fastcdr::Cdr::DDS_CDR);
        stream.read_encapsulation();
        payload->encapsulation = encapsulation_of(stream);
        static_cast<T*>(data)->deserialize(stream);
        return true;
    } catch (...) {
        return false;
    }
}

// Sized when called, not when made: the middleware may create the provider
// before the sample is final.
template <class T>
std::function<uint32_t()> size_provider(void* data) {
    return [data]() -> uint32_t {
        return static_cast<uint32_t>(T::getCdrSerializedSize(*static_cast<T*>(data), 0)) +
               kHeaderSize;
    };
}

template <class T>
void* create() {
    return new T();
}

template <class T>
void destroy(void* data) {
    delete static_cast<T*>(data);
}

template <class T, bool Plain>
bool construct(void* memory) {
    if constexpr (Plain) {
        if (memory == nullptr) return false;
        new (memory) T();
        return true;
    } else {
        static_cast<void>(memory);
        return false;
    }
}

inline unsigned char* new_key_buffer(size_t key_max_size) {
    const size_t size = key_max_size > kKeyBufferSize ? key_max_size : kKeyBufferSize;
    return static_cast<unsigned char*>(std::calloc(size, 1));
}

}  // namespace pubsub
}  // namespace ddsmessages

#endif  // TOVI_DDS_PUBSUB_SUPPORT_HPP_
