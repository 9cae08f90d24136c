// How each field kind of the message and service types reads and writes as
// JSON; the generated conversions (sample_json_gen.hpp) call these per field.
//
// Numbers that JSON cannot hold (NaN, infinities) are the strings "nan",
// "inf" and "-inf"; octet sequences are base64 text (an array of numbers is
// read too); enumerations are their enumerator's name. Reading checks every
// type and range and names the field that is wrong: what a test or a user
// types must never turn into a silently different sample.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace robot_bridge_sim {

using Json = nlohmann::ordered_json;

struct SampleError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <class T>
struct TypeTag {
    using type_support = T;
};

template <class Req, class Resp>
struct ServiceTag {
    using request_support = Req;
    using reply_support = Resp;
};

std::string base64_encode(const std::vector<uint8_t>& bytes);
/// Throws SampleError on anything that is not base64.
std::vector<uint8_t> base64_decode(const std::string& text);

template <class F>
void json_write_float(Json& j, F v) {
    if (std::isnan(v)) {
        j = "nan";
    } else if (std::isinf(v)) {
        j = v > 0 ? "inf" : "-inf";
    } else {
        j = v;
    }
}

inline void json_write(Json& j, bool v) {
    j = v;
}
inline void json_write(Json& j, uint8_t v) {
    j = v;
}
inline void json_write(Json& j, int32_t v) {
    j = v;
}
inline void json_write(Json& j, uint32_t v) {
    j = v;
}
inline void json_write(Json& j, float v) {
    json_write_float(j, v);
}
inline void json_write(Json& j, double v) {
    json_write_float(j, v);
}
inline void json_write(Json& j, const std::string& v) {
    j = v;
}
inline void json_write(Json& j, const std::vector<uint8_t>& v) {
    j = base64_encode(v);
}
inline void json_write(Json& j, const std::vector<std::string>& v) {
    j = v;
}
template <class F, std::enable_if_t<std::is_floating_point<F>::value, int> = 0>
void json_write(Json& j, const std::vector<F>& v) {
    j = Json::array();
    for (F x : v) json_write_float(j.emplace_back(), x);
}
// Structures and enumerations: their generated to_json.
template <class T, std::enable_if_t<std::is_class<T>::value || std::is_enum<T>::value, int> = 0>
void json_write(Json& j, const T& v) {
    to_json(j, v);
}

template <class F>
void json_read_float(const Json& j, F& v) {
    if (j.is_number()) {
        const double d = j.get<double>();
        // A double beyond the float range would become an infinity unasked.
        if (std::is_same<F, float>::value && std::isfinite(d) &&
            std::fabs(d) > std::numeric_limits<float>::max()) {
            throw SampleError("number out of range for float32");
        }
        v = static_cast<F>(d);
    } else if (j == "nan") {
        v = std::numeric_limits<F>::quiet_NaN();
    } else if (j == "inf" || j == "-inf") {
        v = j == "inf" ? std::numeric_limits<F>::infinity() : -std::numeric_limits<F>::infinity();
    } else {
        throw SampleError("expected a number");
    }
}

template <class I>
void json_read_integer(const Json& j, I& v) {
    if (!j.is_number_integer()) throw SampleError("expected a whole number");
    if (j.is_number_unsigned()) {
        const uint64_t u = j.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
            throw SampleError("number out of range");
        }
        v = static_cast<I>(u);
    } else {
        const int64_t s = j.get<int64_t>();
        if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
            s > static_cast<int64_t>(std::numeric_limits<I>::max())) {
            throw SampleError("number out of range");
        }
        v = static_cast<I>(s);
    }
}

inline void json_read(const Json& j, bool& v) {
    if (!j.is_boolean()) throw SampleError("expected true or false");
    v = j.get<bool>();
}
inline void json_read(const Json& j, uint8_t& v) {
    json_read_integer(j, v);
}
inline void json_read(const Json& j, int32_t& v) {
    json_read_integer(j, v);
}
inline void json_read(const Json& j, uint32_t& v) {
    json_read_integer(j, v);
}
inline void json_read(const Json& j, float& v) {
    json_read_float(j, v);
}
inline void json_read(const Json& j, double& v) {
    json_read_float(j, v);
}
inline void json_read(const Json& j, std::string& v) {
    if (!j.is_string()) throw SampleError("expected a string");
    v = j.get<std::string>();
}
void json_read(const Json& j, std::vector<uint8_t>& v);
void json_read(const Json& j, std::vector<std::string>& v);
template <class F, std::enable_if_t<std::is_floating_point<F>::value, int> = 0>
void json_read(const Json& j, std::vector<F>& v) {
    if (!j.is_array()) throw SampleError("expected an array of numbers");
    std::vector<F> out(j.size());
    for (size_t i = 0; i < out.size(); ++i) json_read_float(j[i], out[i]);
    v = std::move(out);
}
template <class T, std::enable_if_t<std::is_class<T>::value || std::is_enum<T>::value, int> = 0>
void json_read(const Json& j, T& v) {
    from_json(j, v);
}

/// Reads member `name` of `j` into `v` when present; a missing member keeps `v`.
template <class T>
void json_read_member(const Json& j, const char* name, T& v) {
    auto it = j.find(name);
    if (it == j.end()) return;
    try {
        json_read(*it, v);
    } catch (const SampleError& e) {
        throw SampleError(std::string("'") + name + "': " + e.what());
    }
}

/// Refuses what is not an object, and members the type does not have.
void json_check_object(const Json& j, const char* type, std::initializer_list<const char*> fields);

}  // namespace robot_bridge_sim
