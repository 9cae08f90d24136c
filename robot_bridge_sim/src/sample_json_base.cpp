/*
 * Implements the base64 text that octet sequences travel as in JSON, the two sequence readers that
 * accept either form, and the check that refuses unknown members of an object; every reader throws
 * SampleError and assigns its target only once the whole input has been accepted.
 */
#include "sample_json_base.hpp"

#include <algorithm>
#include <cstring>

namespace robot_bridge_sim {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(const std::vector<uint8_t>& bytes) {
    std::string out;
    // Four characters for each started group of three bytes, e.g. 4 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(n >> shift) & 63];
    }
    // A one- or two-byte tail still yields four characters: one byte gives two plus "==", two
    // bytes give three plus "=".
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const uint32_t n = (bytes[i] << 16) | (two ? bytes[i + 1] << 8 : 0);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += two ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::vector<uint8_t> base64_decode(const std::string& text) {
    // Empty text passes and decodes to no bytes.
    if (text.size() % 4 != 0) throw SampleError("base64 text must have a multiple of 4 characters");
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t n = 0;
        int pad = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            uint32_t value = 0;
            // '=' counts only in the last group at its third or fourth place; elsewhere it is not
            // in the alphabet and is refused.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++pad;
            } else {
                // strchr would match the terminator for a NUL character, so NUL is refused before
                // the lookup; a letter after a '=' is refused too.
                const char* p = c ? std::strchr(kAlphabet, c) : nullptr;
                if (!p || pad) throw SampleError("not base64 text");
                value = static_cast<uint32_t>(p - kAlphabet);
            }
            n = (n << 6) | value;
        }
        out.push_back(static_cast<uint8_t>(n >> 16));
        // Two pads leave one byte, one pad two bytes.
        if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<uint8_t>(n));
    }
    return out;
}

void json_read(const Json& j, std::vector<uint8_t>& v) {
    if (j.is_string()) {
        v = base64_decode(j.get_ref<const std::string&>());
        return;
    }
    if (!j.is_array()) throw SampleError("expected base64 text or an array of bytes");
    std::vector<uint8_t> out(j.size());
    // Each element must be a whole number from 0 to 255; `v` keeps its old contents if any is not.
    for (size_t i = 0; i < out.size(); ++i) json_read_integer(j[i], out[i]);
    v = std::move(out);
}

void json_read(const Json& j, std::vector<std::string>& v) {
    if (!j.is_array()) throw SampleError("expected an array of strings");
    std::vector<std::string> out(j.size());
    for (size_t i = 0; i < out.size(); ++i) json_read(j[i], out[i]);
    v = std::move(out);
}

void json_check_object(const Json& j, const char* type, std::initializer_list<const char*> fields) {
    if (!j.is_object()) throw SampleError(std::string("a ") + type + " must be a JSON object");
    // Members the type has but `j` lacks are not required here.
    for (const auto& item : j.items()) {
        const bool known = std::any_of(fields.begin(), fields.end(),
                                       [&](const char* f) { return item.key() == f; });
        if (!known) throw SampleError(std::string(type) + " has no field '" + item.key() + "'");
    }
}

}  // namespace robot_bridge_sim
