#include "pubsub_support.hpp"

namespace ddsmessages {
namespace pubsub {

bool header_acceptable(const SerializedPayload_t& payload) {
    if (payload.data == nullptr || payload.length < kHeaderSize) return false;
    // Kind byte: bit 0 byte order, bit 1 parameter list; nothing else is defined.
    constexpr uint8_t kKnownKindBits = 0x03;
    return payload.data[0] == 0 && (payload.data[1] & ~kKnownKindBits) == 0;
}

}  // namespace pubsub
}  // namespace ddsmessages
