/*
 * Probes a domain for other participants by running a short-lived monitor participant whose
 * listener counts discoveries.
 */
#include "dds_tools.hpp"

#include <chrono>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <thread>

#include "dds_qos.hpp"

namespace ddsinterface {

using eprosima::fastdds::dds::DomainParticipantFactory;

void CustomDomainParticipantListener::on_participant_discovery(
    eprosima::fastdds::dds::DomainParticipant*,
    eprosima::fastrtps::rtps::ParticipantDiscoveryInfo&& info) {
    // Only newly discovered participants count; changes and removals of known ones leave the
    // counter alone.
    if (info.status == eprosima::fastrtps::rtps::ParticipantDiscoveryInfo::DISCOVERED_PARTICIPANT) {
        ++participants_counter;
    }
}

bool is_domain_free(uint32_t config, uint32_t domain_id) {
    const auto qos = create_participant_qos(MONITOR_PARTICIPANT_NAME, config);
    if (!domain_ports_fit(qos, domain_id)) return false;
    // Outlives the monitor participant, which calls it until deleted.
    CustomDomainParticipantListener listener;
    auto* factory = participant_factory();
    auto* monitor = factory->create_participant(domain_id, qos, &listener,
                                                eprosima::fastdds::dds::StatusMask::none());
    if (monitor == nullptr) return false;
    // Any participant announcing itself within this wait makes the domain busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(MONITOR_TIMEOUT_MS));
    const bool free = listener.participants_counter.load() == 0;
    factory->delete_participant(monitor);
    // False also when the ports do not fit or no monitor could be created, so a busy domain and an
    // unusable one look alike.
    return free;
}

}  // namespace ddsinterface
