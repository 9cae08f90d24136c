/*
 * Follows Fast DDS discovery callbacks to track remote peers. It keeps participant names by GUID
 * prefix for readable logs and passes each discovered writer's topic to a callback. It also keeps
 * remote readers by topic with their match terms, so that watches registered for a topic and an
 * offer hear of the readers they can match. _mutex guards the names; _readers_mutex guards the
 * readers and the watches. Both tables are capped, and watch callbacks run while _readers_mutex is
 * held.
 */
#include "peers.hpp"

namespace robot_bridge_sim {

using eprosima::fastrtps::rtps::ParticipantDiscoveryInfo;
using eprosima::fastrtps::rtps::ReaderDiscoveryInfo;
using eprosima::fastrtps::rtps::WriterDiscoveryInfo;

Peers::Peers(Events& events, std::function<void(const std::string&)> on_writer_topic)
    : _events(events), _on_writer_topic(std::move(on_writer_topic)) {}

std::string Peers::name_of(const GuidPrefix& prefix) const {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _names.find(prefix);
    // Unknown prefixes, and those not stored because of the cap, show as their GUID text.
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
                // At the cap, a participant's name is neither stored nor updated, but the event is
                // still emitted.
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
            // Other statuses return before emitting, with the lock released by scope.
            default:
                return;
        }
    }
    // The event is emitted after the lock is released.
    _events.emit("participant",
                 {{"status", status}, {"name", name}, {"guid_prefix", to_string(prefix)}},
                 std::string("'") + name + "' " + status);
}

void Peers::on_publisher_discovery(dds::DomainParticipant*, WriterDiscoveryInfo&& info) {
    if (info.status == WriterDiscoveryInfo::DISCOVERED_WRITER) {
        // The callback gets every discovered writer's topic, with no filter.
        _on_writer_topic(info.info.topicName().to_string());
    }
}

void Peers::on_subscriber_discovery(dds::DomainParticipant*, ReaderDiscoveryInfo&& info) {
    // A change of a reader's QoS is told before Fast DDS matches or unmatches
    // it again. One that can match now is told to the watches then (one told
    // already stays as it was); one that cannot any more is unmatched, which
    // the writers' match reports name, and one matched again after such an
    // unmatch is held as in doubt until the count proves it matched
    // (ReplyReaders::settle).
    if (info.status != ReaderDiscoveryInfo::DISCOVERED_READER &&
        info.status != ReaderDiscoveryInfo::CHANGED_QOS_READER &&
        info.status != ReaderDiscoveryInfo::REMOVED_READER) {
        return;
    }
    const std::string topic = info.info.topicName().to_string();
    const GUID_t reader = info.info.guid();
    std::lock_guard<std::mutex> lock(_readers_mutex);
    if (info.status == ReaderDiscoveryInfo::REMOVED_READER) {
        auto it = _readers.find(topic);
        // The count drops only for a reader that was stored. The removal still goes to every watch
        // of the topic, whatever its offer.
        if (it != _readers.end() && it->second.erase(reader) != 0) {
            --_reader_count;
            if (it->second.empty()) _readers.erase(it);
        }
        for (auto& entry : _watches) {
            if (entry.second.topic == topic) entry.second.watch(ReaderEvent::removed, reader);
        }
        return;
    }
    auto& readers = _readers[topic];
    auto known = readers.find(reader);
    if (known == readers.end()) {
        // At the cap, the entry that operator[] may have just created is removed. A single untold
        // event then goes to every watch of any topic, and later overflows are silent because
        // _untold is never reset here.
        if (_reader_count >= kMaxReaders) {
            if (readers.empty()) _readers.erase(topic);
            if (_untold) return;
            _untold = true;
            for (auto& entry : _watches) entry.second.watch(ReaderEvent::untold, reader);
            return;
        }
        known = readers.emplace(reader, reader_terms(info.info)).first;
        ++_reader_count;
    } else {
        // A QoS change replaces the stored terms of a known reader.
        known->second = reader_terms(info.info);
    }
    for (auto& entry : _watches) {
        // discovered is sent both on first discovery and on each QoS change that still matches.
        if (entry.second.topic == topic && can_match(entry.second.offer, known->second)) {
            entry.second.watch(ReaderEvent::discovered, reader);
        }
    }
}

// Readers already known are replayed to the new watch before it is stored, all under the lock, so
// no discovery can fall between the replay and the registration.
Peers::Watching Peers::watch(const std::string& topic, const MatchTerms& offer, Watch watch) {
    std::lock_guard<std::mutex> lock(_readers_mutex);
    auto it = _readers.find(topic);
    if (it != _readers.end()) {
        for (const auto& [reader, terms] : it->second) {
            if (can_match(offer, terms)) watch(ReaderEvent::discovered, reader);
        }
    }
    // An earlier overflow is replayed with a default GUID.
    if (_untold) watch(ReaderEvent::untold, GUID_t());
    // Ids start at 1, and Watching hands the id back for unwatch.
    _watches.emplace(++_last_watch, Watcher{topic, offer, std::move(watch)});
    return Watching(this, _last_watch);
}

void Peers::unwatch(uint64_t id) {
    std::lock_guard<std::mutex> lock(_readers_mutex);
    _watches.erase(id);
}

}  // namespace robot_bridge_sim
