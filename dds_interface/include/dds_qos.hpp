// Participant QoS of the system and the participant's option flags.
#pragma once

#include <cstdint>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <string>

namespace ddsinterface {

namespace config_participant {
const uint32_t DEFAULT = 0;
/// Fast DDS's built-in transports; participants of other hosts are ignored.
const uint32_t ONLY_THIS_HOST = 1;
}  // namespace config_participant

/// Simple discovery, lease 3 s announced every 1 s; one UDPv4 transport with
/// 9216-byte messages and socket buffers unless ONLY_THIS_HOST is given.
eprosima::fastdds::dds::DomainParticipantQos create_participant_qos(
    const std::string& participant_name, uint32_t config);

/// Whether Fast DDS can map domain_id to UDP ports with this QoS. Fast DDS ends
/// the process (exit) instead of failing when a port would exceed 65535, so
/// every participant of this library is created only after this check.
bool domain_ports_fit(const eprosima::fastdds::dds::DomainParticipantQos& qos, uint32_t domain_id);

}  // namespace ddsinterface
