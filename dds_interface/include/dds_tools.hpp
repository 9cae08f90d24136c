// Domain monitor: is any other participant present in a domain?
#pragma once

#include <atomic>
#include <cstdint>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>

#include "dds_constants.hpp"

namespace ddsinterface {

/// Counts the participants that its domain participant discovers.
class CustomDomainParticipantListener : public eprosima::fastdds::dds::DomainParticipantListener {
  public:
    void on_participant_discovery(
        eprosima::fastdds::dds::DomainParticipant* participant,
        eprosima::fastrtps::rtps::ParticipantDiscoveryInfo&& info) override;

    std::atomic<uint32_t> participants_counter{0};
};

/// Listens MONITOR_TIMEOUT_MS in domain_id with the system's participant QoS
/// (config: config_participant flags). True when no other participant was
/// discovered; false when one was, or when the domain could not be joined.
bool is_domain_free(uint32_t config, uint32_t domain_id);

}  // namespace ddsinterface
