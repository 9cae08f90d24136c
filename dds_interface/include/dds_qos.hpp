// Participant QoS of the system and the participant's option flags.
#pragma once

#include <cstdint>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <string>

namespace eprosima::fastdds::dds {
class DomainParticipantFactory;
}  // namespace eprosima::fastdds::dds

namespace ddsinterface {

namespace config_participant {
const uint32_t DEFAULT = 0;
/// Fast DDS's built-in transports; participants of other hosts are ignored.
const uint32_t ONLY_THIS_HOST = 1;
}  // namespace config_participant

/// The UDP receive buffer a participant asks for.
inline constexpr uint32_t RECEIVE_BUFFER_SIZE = 4 * 1024 * 1024;

/// Simple discovery, lease 3 s announced every 1 s; one UDPv4 transport with
/// 9216-byte messages and send buffer and a RECEIVE_BUFFER_SIZE receive
/// buffer unless ONLY_THIS_HOST is given.
eprosima::fastdds::dds::DomainParticipantQos create_participant_qos(
    const std::string& participant_name, uint32_t config);

/// Whether Fast DDS can map domain_id to UDP ports with this QoS. Fast DDS ends
/// the process (exit) instead of failing when a port would exceed 65535, so
/// every participant of this library is created only after this check.
bool domain_ports_fit(const eprosima::fastdds::dds::DomainParticipantQos& qos, uint32_t domain_id);

/// Fast DDS's participant factory, with its profile files loaded and delivery
/// between participants of this process turned off: every participant of this
/// library, of its tests and of the simulator is created through it.
eprosima::fastdds::dds::DomainParticipantFactory* participant_factory();

// QoS of every endpoint kind, in one place so that peers built on plain Fast
// DDS (benchmark baselines, tools) speak exactly what the endpoints speak.
// `big_msg` lets the sample buffers grow beyond the type's maximum size.

/// Publishers and subscribers: reliable and transient-local; the latest
/// sample only, or with `burst` every sample until it is acknowledged
/// (writer) or taken (reader), up to BURST_HISTORY_DEPTH of them.
eprosima::fastdds::dds::DataWriterQos publisher_writer_qos(bool big_msg, bool burst = false);
eprosima::fastdds::dds::DataReaderQos subscriber_reader_qos(bool big_msg, bool burst = false);

/// Samples a burst history holds at most.
inline constexpr int32_t BURST_HISTORY_DEPTH = 5000;
/// Heartbeat period of a burst writer, while a reader has not acknowledged it.
inline constexpr uint32_t BURST_HEARTBEAT_MS = 100;
/// Clients: reliable request writer, best-effort reply reader, short histories.
eprosima::fastdds::dds::DataWriterQos client_request_writer_qos(bool big_msg);
eprosima::fastdds::dds::DataReaderQos client_reply_reader_qos(bool big_msg);
/// Servers: best-effort request reader, reliable reply writer, deep histories.
eprosima::fastdds::dds::DataReaderQos server_request_reader_qos(bool big_msg);
eprosima::fastdds::dds::DataWriterQos server_reply_writer_qos(bool big_msg);

}  // namespace ddsinterface
