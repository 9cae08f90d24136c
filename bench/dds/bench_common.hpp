// Shared pieces of the DDS benchmarks: the plain Fast DDS kit (a participant
// with the system's QoS, optionally with other socket buffer sizes, and raw
// endpoints) with the QoS of the library's endpoints, and topic names.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dds_plain.hpp"
#include "dds_qos.hpp"
#include "dds_types.hpp"

namespace tovi_bench {

namespace fdds = eprosima::fastdds::dds;

/// Socket buffer size for both processes (TOVI_BENCH_SOCKET_BUFFER, bytes);
/// 0 keeps the system's (9216-byte send, 4 MiB receive buffers).
inline uint32_t socket_buffer_from_env() {
    const char* v = std::getenv("TOVI_BENCH_SOCKET_BUFFER");
    return v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : 0;
}

inline int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/// A domain participant with the system's QoS; only the socket buffers may differ.
using Participant = ddsplain::Participant;

/// The topic of name (created once per participant and type).
using ddsplain::topic;

// The raw baseline uses the library's endpoint QoS (dds_qos.hpp), so both
// sides of every comparison speak exactly the same QoS.
inline fdds::DataWriterQos pub_qos(bool big) {
    return ddsinterface::publisher_writer_qos(big);
}
inline fdds::DataReaderQos sub_qos(bool big) {
    return ddsinterface::subscriber_reader_qos(big);
}
inline fdds::DataWriterQos request_writer_qos() {
    return ddsinterface::client_request_writer_qos(false);
}
inline fdds::DataReaderQos reply_reader_qos() {
    return ddsinterface::client_reply_reader_qos(false);
}
inline fdds::DataReaderQos request_reader_qos() {
    return ddsinterface::server_request_reader_qos(false);
}
inline fdds::DataWriterQos reply_writer_qos() {
    return ddsinterface::server_reply_writer_qos(false);
}

/// A plain data writer with a publisher of its own, deleted with it.
using RawWriter = ddsplain::WriterHolder;
/// A plain data reader with a subscriber of its own, deleted with it (before
/// its listener, which must outlive it).
using RawReader = ddsplain::ReaderHolder;

// Topics of the peer: "<w|r>_" prefix for the library's and the raw endpoints.
inline std::string ping_small(char side) {
    return std::string(1, side) + "_ping_small";
}
inline std::string pong_small(char side) {
    return std::string(1, side) + "_pong_small";
}
inline std::string ping_big(char side) {
    return std::string(1, side) + "_ping_big";
}
inline std::string pong_big(char side) {
    return std::string(1, side) + "_pong_big";
}
inline std::string image(char side) {
    return std::string(1, side) + "_image";
}
inline std::string image_ack(char side) {
    return std::string(1, side) + "_image_ack";
}
inline std::string echo_service(char side) {
    return std::string(1, side) + "_echo";
}

}  // namespace tovi_bench
