// Shared pieces of the DDS benchmarks: the participant QoS of the system
// (optionally with other socket buffer sizes), raw Fast DDS endpoints with the
// QoS of the library's endpoints, and topic names.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <memory>
#include <string>

#include "dds_qos.hpp"
#include "dds_types.hpp"

namespace tovi_bench {

namespace fdds = eprosima::fastdds::dds;

/// Socket buffer size for both processes (TOVI_BENCH_SOCKET_BUFFER, bytes);
/// 0 keeps the system's 9216 bytes.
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
class Participant {
  public:
    Participant(uint32_t domain, const std::string& name, uint32_t socket_buffer) {
        auto qos =
            ddsinterface::create_participant_qos(name, ddsinterface::config_participant::DEFAULT);
        if (socket_buffer != 0) {
            auto udp = std::dynamic_pointer_cast<eprosima::fastdds::rtps::UDPv4TransportDescriptor>(
                qos.transport().user_transports.at(0));
            udp->sendBufferSize = socket_buffer;
            udp->receiveBufferSize = socket_buffer;
        }
        participant_ =
            fdds::DomainParticipantFactory::get_instance()->create_participant(domain, qos);
    }
    ~Participant() {
        if (participant_ == nullptr) return;
        participant_->delete_contained_entities();
        fdds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
    }
    Participant(const Participant&) = delete;
    Participant& operator=(const Participant&) = delete;
    fdds::DomainParticipant* get() const { return participant_; }

  private:
    fdds::DomainParticipant* participant_ = nullptr;
};

/// The topic of name (created once per participant and type).
template <typename Ttop>
fdds::Topic* topic(fdds::DomainParticipant* p, const std::string& name) {
    fdds::TypeSupport type(new Ttop());
    type.register_type(p);
    if (auto* existing = dynamic_cast<fdds::Topic*>(p->lookup_topicdescription(name)))
        return existing;
    return p->create_topic(name, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
}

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
class RawWriter {
  public:
    RawWriter(fdds::DomainParticipant* p, fdds::Topic* topic, const fdds::DataWriterQos& qos)
        : participant_(p) {
        publisher_ = p->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
        if (publisher_ != nullptr) writer_ = publisher_->create_datawriter(topic, qos);
    }
    ~RawWriter() {
        if (writer_ != nullptr) publisher_->delete_datawriter(writer_);
        if (publisher_ != nullptr) participant_->delete_publisher(publisher_);
    }
    RawWriter(const RawWriter&) = delete;
    RawWriter& operator=(const RawWriter&) = delete;
    fdds::DataWriter* operator->() const { return writer_; }
    explicit operator bool() const { return writer_ != nullptr; }

  private:
    fdds::DomainParticipant* participant_;
    fdds::Publisher* publisher_ = nullptr;
    fdds::DataWriter* writer_ = nullptr;
};

/// A plain data reader with a subscriber of its own, deleted with it (before
/// its listener, which must outlive it).
class RawReader {
  public:
    RawReader(fdds::DomainParticipant* p, fdds::Topic* topic, const fdds::DataReaderQos& qos,
              fdds::DataReaderListener* listener)
        : participant_(p) {
        subscriber_ = p->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
        if (subscriber_ != nullptr) reader_ = subscriber_->create_datareader(topic, qos, listener);
    }
    ~RawReader() {
        if (reader_ != nullptr) subscriber_->delete_datareader(reader_);
        if (subscriber_ != nullptr) participant_->delete_subscriber(subscriber_);
    }
    RawReader(const RawReader&) = delete;
    RawReader& operator=(const RawReader&) = delete;
    fdds::DataReader* operator->() const { return reader_; }
    explicit operator bool() const { return reader_ != nullptr; }

  private:
    fdds::DomainParticipant* participant_;
    fdds::Subscriber* subscriber_ = nullptr;
    fdds::DataReader* reader_ = nullptr;
};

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
