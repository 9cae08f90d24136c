// The participants of the domain as discovery reports them: names for the
// printed requests, events when an application comes and goes, the log
// topics of applications (read as soon as their writer shows up, before
// the application has even registered), and the readers of every topic, for
// the reply writers that must know which requesters they have matched.
#pragma once

#include "events.hpp"
#include "reader_match.hpp"
#include "reply_readers.hpp"

#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/rtps/common/Guid.h>
#include <fastdds/rtps/reader/ReaderDiscoveryInfo.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

namespace robot_bridge_sim {

namespace dds = eprosima::fastdds::dds;
using GuidPrefix = eprosima::fastrtps::rtps::GuidPrefix_t;
using GUID_t = eprosima::fastrtps::rtps::GUID_t;

inline std::string to_string(const GuidPrefix& prefix) {
    std::ostringstream out;
    out << prefix;
    return out.str();
}

class Peers : public dds::DomainParticipantListener {
  public:
    /// Participants remembered at once; a flood of participants is not.
    static constexpr size_t kMaxKnown = 1024;
    /// Readers remembered at once; after a flood every watch is told one was
    /// not (`untold`).
    static constexpr size_t kMaxReaders = 64 * kMaxKnown;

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
    void on_subscriber_discovery(dds::DomainParticipant*,
                                 eprosima::fastrtps::rtps::ReaderDiscoveryInfo&& info) override;

    using Watch = std::function<void(ReaderEvent, const GUID_t& reader)>;

    /// A watch, which ends when this goes (or is given another).
    class Watching {
      public:
        Watching() = default;
        Watching(Watching&& other) noexcept
            : _peers(std::exchange(other._peers, nullptr)), _id(other._id) {}
        Watching& operator=(Watching&& other) noexcept {
            if (this != &other) {
                end();
                _peers = std::exchange(other._peers, nullptr);
                _id = other._id;
            }
            return *this;
        }
        ~Watching() { end(); }

      private:
        friend class Peers;
        Watching(Peers* peers, uint64_t id) : _peers(peers), _id(id) {}
        void end() {
            if (_peers != nullptr) std::exchange(_peers, nullptr)->unwatch(_id);
        }
        Peers* _peers = nullptr;
        uint64_t _id = 0;
    };

    /// Calls `watch` with every reader of `topic` known now that can match a
    /// writer that offers `offer`, then with each such one discovered or
    /// removed, one call at a time and in the order of discovery, until the
    /// watch ends. A reader that can never match the writer is never told: it
    /// would never be counted in the writer's match reports. One whose QoS
    /// changes so that it can is told then, before its match; one that can no
    /// more is told when it is removed, after its unmatch. A watch is called
    /// with the watches' mutex held, on a Fast DDS thread or in watch(): it
    /// must not call back here.
    [[nodiscard]] Watching watch(const std::string& topic, const MatchTerms& offer, Watch watch);

  private:
    void unwatch(uint64_t id);

    Events& _events;
    const std::function<void(const std::string&)> _on_writer_topic;
    mutable std::mutex _mutex;
    std::map<GuidPrefix, std::string> _names;

    // Apart from the names: a watch runs under it and takes a server's mutex.
    std::mutex _readers_mutex;
    std::map<std::string, std::map<GUID_t, MatchTerms>> _readers;  // by topic
    size_t _reader_count = 0;
    bool _untold = false;  // a reader was not kept
    struct Watcher {
        std::string topic;
        MatchTerms offer;
        Watch watch;
    };
    std::map<uint64_t, Watcher> _watches;
    uint64_t _last_watch = 0;
};

}  // namespace robot_bridge_sim
