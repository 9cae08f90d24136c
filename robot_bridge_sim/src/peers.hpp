// The participants of the domain as discovery reports them: names for the
// printed requests, events when an application comes and goes, and the log
// topics of applications (read as soon as their writer shows up, before
// the application has even registered).
#pragma once

#include "events.hpp"
#include "service_server.hpp"

#include <fastdds/dds/domain/DomainParticipantListener.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace robot_bridge_sim {

class Peers : public dds::DomainParticipantListener {
  public:
    /// Participants remembered at once; a flood of participants is not.
    static constexpr size_t kMaxKnown = 1024;

    /// `on_writer_topic` is called with the topic name of every remote writer
    /// discovered, on a Fast DDS thread: it must not create DDS entities there.
    Peers(Events& events, std::function<void(const std::string&)> on_writer_topic);

    /// The participant's name, or its GUID prefix when it is not known.
    std::string name_of(const GuidPrefix& prefix) const;

    void on_participant_discovery(
        dds::DomainParticipant*,
        eprosima::fastrtps::rtps::ParticipantDiscoveryInfo&& info) override;
    void on_publisher_discovery(dds::DomainParticipant*,
                                eprosima::fastrtps::rtps::WriterDiscoveryInfo&& info) override;

  private:
    Events& _events;
    const std::function<void(const std::string&)> _on_writer_topic;
    mutable std::mutex _mutex;
    std::map<GuidPrefix, std::string> _names;
};

}  // namespace robot_bridge_sim
