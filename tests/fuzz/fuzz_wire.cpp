// Arbitrary bytes into the decoder of every type support. The first byte picks
// the type, the rest is the payload. Whatever is accepted must encode again,
// and that encoding must decode to a value that encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dds_types.hpp"

namespace {

using eprosima::fastrtps::rtps::SerializedPayload_t;

[[noreturn]] void fail(const char* type, const char* what) {
    std::fprintf(stderr, "fuzz_wire: %s: %s\n", type, what);
    std::abort();
}

template <class TS>
std::vector<uint8_t> encode(TS& ts, typename TS::type& value) {
    const uint32_t size = ts.getSerializedSizeProvider(&value)();
    SerializedPayload_t payload(size);
    if (!ts.serialize(&value, &payload)) fail(ts.getName(), "accepted sample does not encode");
    if (payload.length > size) fail(ts.getName(), "encoding longer than its computed size");
    return std::vector<uint8_t>(payload.data, payload.data + payload.length);
}

template <class TS>
void check(const uint8_t* data, size_t size) {
    TS ts;
    SerializedPayload_t input(static_cast<uint32_t>(size));
    if (size != 0) std::memcpy(input.data, data, size);
    input.length = static_cast<uint32_t>(size);
    typename TS::type first;
    if (!ts.deserialize(&input, &first)) return;

    std::vector<uint8_t> once = encode(ts, first);
    SerializedPayload_t again(static_cast<uint32_t>(once.size()));
    std::memcpy(again.data, once.data(), once.size());
    again.length = static_cast<uint32_t>(once.size());
    typename TS::type second;
    if (!ts.deserialize(&again, &second)) fail(ts.getName(), "own encoding refused");
    if (encode(ts, second) != once) fail(ts.getName(), "encoding not stable");
}

using Check = void (*)(const uint8_t*, size_t);

// In the order of the descriptions, which keeps a corpus's first bytes meaningful.
#define TOVI_FUZZ_CHECK(T) check<T>,
const Check kChecks[] = {TOVI_DDS_TYPE_SUPPORTS(TOVI_FUZZ_CHECK)};
#undef TOVI_FUZZ_CHECK

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    constexpr size_t kTypes = sizeof(kChecks) / sizeof(kChecks[0]);
    kChecks[data[0] % kTypes](data + 1, size - 1);
    return 0;
}
