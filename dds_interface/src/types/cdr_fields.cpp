#include "cdr_fields.hpp"

#include <limits>

#include <fastcdr/exceptions/BadParamException.h>
#include <fastcdr/exceptions/NotEnoughMemoryException.h>

namespace ddsmessages {
namespace cdr {

using eprosima::fastcdr::exception::BadParamException;
using eprosima::fastcdr::exception::NotEnoughMemoryException;

void throw_short_data() {
    throw NotEnoughMemoryException(NotEnoughMemoryException::NOT_ENOUGH_MEMORY_MESSAGE_DEFAULT);
}

uint32_t count32(size_t count) {
    if (count > std::numeric_limits<uint32_t>::max()) {
        throw BadParamException("length does not fit the 32-bit count of the wire format");
    }
    return static_cast<uint32_t>(count);
}

bool bytes_remain(Cdr& stream, size_t count) {
    Cdr::state before(stream);
    bool enough = stream.jump(count);
    stream.setState(before);
    return enough;
}

void write_string(Cdr& stream, const std::string& value) {
    // The wire carries a C string: anything after an embedded NUL is dropped.
    const size_t chars = std::char_traits<char>::length(value.c_str());
    stream << count32(chars + 1);
    stream.serializeArray(value.c_str(), chars + 1);
}

void read_string(Cdr& stream, std::string& value) {
    uint32_t length = 0;
    stream >> length;
    if (length == 0) {
        value.clear();
        return;
    }
    if (!bytes_remain(stream, length)) throw_short_data();
    value.resize(length);
    stream.deserializeArray(&value[0], length);
    // A missing terminator is tolerated; only a final NUL is dropped.
    if (value.back() == '\0') value.pop_back();
}

void read_octets(Cdr& stream, std::vector<uint8_t>& value) {
    uint32_t count = 0;
    stream >> count;
    if (count == 0) {
        value.clear();
        return;
    }
    if (!bytes_remain(stream, count)) throw_short_data();
    // Copy straight from the payload without zero-filling the vector first
    // (frames are large). The last byte goes through the stream's own reader
    // so that its alignment bookkeeping sees a one-byte read.
    value.clear();
    value.reserve(count);
    const auto* first = reinterpret_cast<const uint8_t*>(stream.getCurrentPosition());
    value.assign(first, first + (count - 1));
    stream.jump(count - 1);
    uint8_t last = 0;
    stream >> last;
    value.push_back(last);
}

}  // namespace cdr
}  // namespace ddsmessages
