// Readers of the applications' log topics ("toviapplog_" + app id), which
// print every record. Used on the main thread only.
#pragma once

#include "events.hpp"
#include "robot_qos.hpp"
#include "sample_json_gen.hpp"
#include <memory>

#include <fastdds/dds/domain/DomainParticipant.hpp>

#include <map>
#include <string>

namespace robot_bridge_sim {

class AppLogs {
  public:
    /// Log topics read at once; beyond it new ones are not read.
    static constexpr size_t kMaxReaders = 128;

    AppLogs(eprosima::fastdds::dds::DomainParticipant* participant, Events& events)
        : _participant(participant), _events(events) {}

    /// Reads the log topic of `app_id` (nothing when it is read already).
    void watch(const std::string& app_id);
    /// Stops reading the log topic of `app_id`.
    void forget(const std::string& app_id);
    /// Reads `topic` when it is an application's log topic.
    void watch_topic(const std::string& topic);
    void clear() { _readers.clear(); }

  private:
    eprosima::fastdds::dds::DomainParticipant* const _participant;
    Events& _events;
    std::map<std::string, std::unique_ptr<ddsplain::Reader<LogRecordPubSubType>>> _readers;
    bool _warned_full = false;
};

}  // namespace robot_bridge_sim
