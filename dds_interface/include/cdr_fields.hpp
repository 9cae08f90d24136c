// Encoding rules of every field kind of the message and service types, in one
// place: the generated classes only list their fields and call these.
//
// Sizes follow the plain CDR layout with the alignment origin at the start of
// the body. Decoding never trusts a length or count from the wire: it is
// checked against the bytes that remain before anything is allocated, so a
// count of 0xFFFFFFFF costs nothing. Decoding expects a stream over fixed
// memory (the type supports always wrap the payload as external memory).
#ifndef TOVI_DDS_CDR_FIELDS_HPP_
#define TOVI_DDS_CDR_FIELDS_HPP_

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <fastcdr/Cdr.h>

namespace ddsmessages {
namespace cdr {

using eprosima::fastcdr::Cdr;

// Estimates used by the maximum sizes: strings as 255 characters, sequences as
// 100 elements. They are not limits.
constexpr size_t kMaxStringChars = 255;
constexpr size_t kMaxSequenceElements = 100;

inline size_t aligned(size_t offset, size_t alignment) {
    return offset + Cdr::alignment(offset, alignment);
}

// Throws the stream's own shortage error, so callers see one kind of failure
// whether the stream or this layer found the payload short.
[[noreturn]] void throw_short_data();

// A length or count as the wire's uint32; longer ones cannot be encoded.
uint32_t count32(size_t count);

// True when `count` more bytes remain to be read. Leaves the stream untouched.
bool bytes_remain(Cdr& stream, size_t count);

void write_string(Cdr& stream, const std::string& value);
void read_string(Cdr& stream, std::string& value);
void read_octets(Cdr& stream, std::vector<uint8_t>& value);

template <class T>
constexpr bool is_wire_primitive_v =
    std::is_same_v<T, bool> || std::is_same_v<T, uint8_t> || std::is_same_v<T, int32_t> ||
    std::is_same_v<T, uint32_t> || std::is_same_v<T, float> || std::is_same_v<T, double>;

template <class T, class = void>
struct is_generated_type : std::false_type {};
template <class T>
struct is_generated_type<T, std::void_t<decltype(T::getMaxCdrSerializedSize(size_t{0}))>>
    : std::true_type {};

template <class T, class Enable = void>
struct Field;

// A nested structure: its fields inline, the alignment origin unchanged.
template <class T>
struct Field<T, std::enable_if_t<is_generated_type<T>::value>> {
    static size_t max_end(size_t offset) { return offset + T::getMaxCdrSerializedSize(offset); }
    static size_t end(size_t offset, const T& value) {
        return offset + T::getCdrSerializedSize(value, offset);
    }
    static void write(Cdr& stream, const T& value) { value.serialize(stream); }
    static void read(Cdr& stream, T& value) { value.deserialize(stream); }
};

template <class T>
struct Field<T, std::enable_if_t<is_wire_primitive_v<T>>> {
    static size_t max_end(size_t offset) { return aligned(offset, sizeof(T)) + sizeof(T); }
    static size_t end(size_t offset, const T&) { return max_end(offset); }
    static void write(Cdr& stream, T value) { stream << value; }
    static void read(Cdr& stream, T& value) { stream >> value; }
};

// An enumeration travels as a uint32 and keeps any value it receives.
template <class T>
struct Field<T, std::enable_if_t<std::is_enum_v<T>>> {
    static_assert(sizeof(T) == sizeof(uint32_t), "enumerations are 32-bit on the wire");
    static size_t max_end(size_t offset) { return Field<uint32_t>::max_end(offset); }
    static size_t end(size_t offset, T) { return max_end(offset); }
    static void write(Cdr& stream, T value) { stream << static_cast<uint32_t>(value); }
    static void read(Cdr& stream, T& value) {
        uint32_t raw = 0;
        stream >> raw;
        value = static_cast<T>(raw);
    }
};

template <>
struct Field<std::string> {
    static size_t max_end(size_t offset) { return aligned(offset, 4) + 4 + kMaxStringChars + 1; }
    // Counts every character, embedded NULs too, although the writer stops at
    // the first one.
    static size_t end(size_t offset, const std::string& value) {
        return aligned(offset, 4) + 4 + value.size() + 1;
    }
    static void write(Cdr& stream, const std::string& value) { write_string(stream, value); }
    static void read(Cdr& stream, std::string& value) { read_string(stream, value); }
};

// Sequence of a primitive: count, then (when not empty) one padding to the
// element's alignment and the elements as one block.
template <class E>
struct Field<std::vector<E>, std::enable_if_t<is_wire_primitive_v<E> && !std::is_same_v<E, bool>>> {
    static size_t max_end(size_t offset) {
        return aligned(aligned(offset, 4) + 4, sizeof(E)) + kMaxSequenceElements * sizeof(E);
    }
    static size_t end(size_t offset, const std::vector<E>& value) {
        size_t o = aligned(offset, 4) + 4;
        return value.empty() ? o : aligned(o, sizeof(E)) + value.size() * sizeof(E);
    }
    static void write(Cdr& stream, const std::vector<E>& value) {
        stream << count32(value.size());
        if (!value.empty()) stream.serializeArray(value.data(), value.size());
    }
    static void read(Cdr& stream, std::vector<E>& value) {
        if constexpr (std::is_same_v<E, uint8_t>) {
            read_octets(stream, value);
        } else {
            uint32_t count = 0;
            stream >> count;
            if (count == 0) {
                value.clear();
                return;
            }
            if (!bytes_remain(stream, size_t{count} * sizeof(E))) throw_short_data();
            value.resize(count);
            stream.deserializeArray(value.data(), count);
        }
    }
};

template <>
struct Field<std::vector<std::string>> {
    static size_t max_end(size_t offset) {
        size_t o = aligned(offset, 4) + 4;
        for (size_t i = 0; i < kMaxSequenceElements; ++i) o = Field<std::string>::max_end(o);
        return o;
    }
    static size_t end(size_t offset, const std::vector<std::string>& value) {
        size_t o = aligned(offset, 4) + 4;
        for (const auto& s : value) o = Field<std::string>::end(o, s);
        return o;
    }
    static void write(Cdr& stream, const std::vector<std::string>& value) {
        stream << count32(value.size());
        for (const auto& s : value) write_string(stream, s);
    }
    static void read(Cdr& stream, std::vector<std::string>& value) {
        uint32_t count = 0;
        stream >> count;
        // Every element needs at least its 4-byte length.
        if (count != 0 && !bytes_remain(stream, size_t{count} * 4)) throw_short_data();
        value.resize(count);
        for (auto& s : value) read_string(stream, s);
    }
};

// The whole body of a type, field by field in declaration order.
template <class... Fs>
size_t max_size(size_t start) {
    size_t o = start;
    ((o = Field<Fs>::max_end(o)), ...);
    return o - start;
}

template <class... Fs>
size_t size(size_t start, const Fs&... fields) {
    size_t o = start;
    ((o = Field<Fs>::end(o, fields)), ...);
    return o - start;
}

template <class... Fs>
void write(Cdr& stream, const Fs&... fields) {
    (Field<Fs>::write(stream, fields), ...);
    static_cast<void>(stream);
}

template <class... Fs>
void read(Cdr& stream, Fs&... fields) {
    (Field<Fs>::read(stream, fields), ...);
    static_cast<void>(stream);
}

}  // namespace cdr
}  // namespace ddsmessages

#endif  // TOVI_DDS_CDR_FIELDS_HPP_
