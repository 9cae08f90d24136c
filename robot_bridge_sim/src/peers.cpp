#include "peers.hpp"

namespace robot_bridge_sim {

using eprosima::fastrtps::rtps::ParticipantDiscoveryInfo;
using eprosima::fastrtps::rtps::WriterDiscoveryInfo;

Peers::Peers(Events& events, std::function<void(const std::string&)> on_writer_topic)
    : _events(events), _on_writer_topic(std::move(on_writer_topic)) {}

std::string Peers::name_of(const GuidPrefix& prefix) const {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _names.find(prefix);
    return it != _names.end() ? it->second : to_string(prefix);
}

void Peers::on_participant_discovery(dds::DomainParticipant*, ParticipantDiscoveryInfo&& info) {
    const GuidPrefix prefix = info.info.m_guid.guidPrefix;
    const std::string name = info.info.m_participantName.to_string();
    const char* status = nullptr;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        switch (info.status) {
            case ParticipantDiscoveryInfo::DISCOVERED_PARTICIPANT:
                if (_names.size() < kMaxKnown) _names[prefix] = name;
                status = "discovered";
                break;
            case ParticipantDiscoveryInfo::REMOVED_PARTICIPANT:
                _names.erase(prefix);
                status = "removed";
                break;
            case ParticipantDiscoveryInfo::DROPPED_PARTICIPANT:
                _names.erase(prefix);
                status = "dropped";
                break;
            default:
                return;
        }
    }
    _events.emit("participant",
                 {{"status", status}, {"name", name}, {"guid_prefix", to_string(prefix)}},
                 std::string("'") + name + "' " + status);
}

void Peers::on_publisher_discovery(dds::DomainParticipant*, WriterDiscoveryInfo&& info) {
    if (info.status == WriterDiscoveryInfo::DISCOVERED_WRITER) {
        _on_writer_topic(info.info.topicName().to_string());
    }
}

}  // namespace robot_bridge_sim
