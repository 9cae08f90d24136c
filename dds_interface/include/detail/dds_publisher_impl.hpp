// Definitions of DDSPublisher; included only where its instances are made.
#pragma once

#include <algorithm>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/publisher/qos/PublisherQos.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include "dds_constants.hpp"
#include "dds_publisher.hpp"
#include "dds_qos.hpp"
#include "detail/endpoint_common.hpp"

namespace ddsinterface {

template <typename Ttop>
void PublisherListener<Ttop>::on_publication_matched(
    eprosima::fastdds::dds::DataWriter* writer,
    const eprosima::fastdds::dds::PublicationMatchedStatus& info) {
    if (_publisher != nullptr) _publisher->count_match(info, writer);
}

template <typename Ttop>
DDSPublisher<Ttop>::DDSPublisher(const std::string& topic_name,
                                 eprosima::fastdds::dds::DomainParticipant* participant,
                                 uint32_t config)
    : _topic_name(topic_name), _config(config), _participant(participant), _type(new Ttop()) {
    _pub_listener._publisher = this;
    _initialized = init();
}

template <typename Ttop>
bool DDSPublisher<Ttop>::init() {
    using namespace eprosima::fastdds::dds;
    if (_participant == nullptr) return false;
    _type.register_type(_participant);
    _topic = detail::create_topic(_participant, _topic_name, _type);
    if (_topic == nullptr) return false;
    _publisher = _participant->create_publisher(PUBLISHER_QOS_DEFAULT, nullptr, StatusMask::all());
    if (_publisher == nullptr) return false;

    _writer = detail::create_writer(_publisher, _topic,
                                    publisher_writer_qos(_config & config_publisher::BIG_MSG,
                                                         _config & config_publisher::KEEP_BURST),
                                    &_pub_listener);
    return _writer != nullptr;
}

template <typename Ttop>
DDSPublisher<Ttop>::~DDSPublisher() {
    {
        std::lock_guard<std::mutex> lock(_sweep_mutex);
        _sweep_stopping = true;
    }
    _sweep_cv.notify_all();
    if (_sweeper.joinable()) _sweeper.join();
    if (_writer != nullptr) detail::delete_writer(_publisher, _writer);
    if (_publisher != nullptr) _participant->delete_publisher(_publisher);
    if (_topic != nullptr) _participant->delete_topic(_topic);
}

template <typename Ttop>
void DDSPublisher<Ttop>::count_match(const eprosima::fastdds::dds::PublicationMatchedStatus& info,
                                     eprosima::fastdds::dds::DataWriter* writer) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    {
        std::lock_guard<std::mutex> lock(_num_subscribers_mutex);
        const bool joined = _matches.take(info);
        _num_subscribers = _matches.current();
        if (joined && !(_config & config_publisher::KEEP_BURST)) {
            _clear_at_match = true;
            _matched_at = std::max(_matched_at, now);
        }
        if (_num_subscribers == 0) _clear_none_left = true;
    }
    settle_clears(writer);
    detail::probe_point(this, detail::ProbePoint::publisher_counted);
}

// A reader gets only what was written while it was matched: a bridge restarted
// within its predecessor's lease must not act on the commands meant for the
// one that died. Acknowledged samples of WAIT_ACK and burst publishers have
// left the history already (publish, sweep). What is left when a reader
// matches is removed: transient-local durability has just offered it to the
// new reader, but a remote reader fetches it only when it answers the writer's
// first heartbeat, after a round trip and two response delays, so the removal
// normally comes first (a race all the same). A latest-sample history may
// hold one whose write returned less than the acknowledgement wait before the
// match, or after it: it may be on its way to the readers matched at its
// write, so it stays, and the new reader gets it too. (Such a history holds
// one sample: whatever was written after the match is the only one there.)
// A burst history is not removed at a match: a reader matched all along may
// still wait for part of it (a burst overflows a receive buffer, and what was
// lost is repaired from here). The sweep removes it once every reader has
// acknowledged it, and a reader that never does leaves at the end of its
// lease; a reader that matches meanwhile may get part of it too.
template <typename Ttop>
bool DDSPublisher<Ttop>::in_flight(std::chrono::steady_clock::rep at) const {
    const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(ACK_WAIT_MS));
    return at - _last_write.load() < wait.count();
}

template <typename Ttop>
void DDSPublisher<Ttop>::clear_history(eprosima::fastdds::dds::DataWriter* writer) {
    if (writer == nullptr) return;
    size_t removed = 0;
    writer->clear_history(&removed);
}

// Decides the clears asked for, and clears, only while holding the publish
// lock, so that no sample is written between the decision and the removal.
// Fast DDS's threads call this and must not wait for a publish (that may take
// a whole acknowledgement wait), nor for another thread's clear (a lease
// expiry and a new match come on two threads at once): whoever holds the lock
// settles, once it lets go, what was asked for meanwhile, each clear by its
// own rule. So none is lost, and none is decided by another's rule.
template <typename Ttop>
void DDSPublisher<Ttop>::settle_clears(eprosima::fastdds::dds::DataWriter* writer) {
    // A reader of this process matched from inside this thread's own write:
    // only where in-process delivery is on again (see _publishing_thread).
    if (_publishing_thread.load() == std::this_thread::get_id()) return;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(_num_subscribers_mutex);
            if (!_clear_none_left && !_clear_at_match) return;
        }
        std::unique_lock<std::mutex> publishing(_publish_mutex, std::try_to_lock);
        if (!publishing.owns_lock()) return;
        detail::probe_point(this, detail::ProbePoint::publisher_deciding);
        bool due;
        {
            std::lock_guard<std::mutex> lock(_num_subscribers_mutex);
            due = (_clear_none_left && _num_subscribers == 0) ||
                  (_clear_at_match && !in_flight(_matched_at));
            _clear_none_left = _clear_at_match = false;
        }
        if (due) {
            detail::probe_point(this, detail::ProbePoint::publisher_clearing);
            clear_history(writer);
        }
    }
}

template <typename Ttop>
bool DDSPublisher<Ttop>::has_subscribers() {
    std::lock_guard<std::mutex> lock(_num_subscribers_mutex);
    return _num_subscribers != 0;
}

template <typename Ttop>
bool DDSPublisher<Ttop>::publish(const MsgTypePtr& message) {
    if (!_initialized || !message) return false;
    if (_publishing_thread.load() == std::this_thread::get_id()) return false;
    bool ok = false;
    {
        std::lock_guard<std::mutex> lock(_publish_mutex);
        // Nothing is written without a reader: a reader matching later must
        // not receive a stale command from the writer's history.
        if (has_subscribers()) {
            _publishing_thread = std::this_thread::get_id();
            ok = write_and_wait(message);
            _publishing_thread = std::thread::id();
            // Acknowledged by every reader, the sample is owed to nobody: it
            // must not stay for a reader that matches later. The last reader
            // may also have left during the write.
            if ((ok && (_config & config_publisher::WAIT_ACK)) || !has_subscribers())
                clear_history(_writer);
            else if (ok && (_config & config_publisher::KEEP_BURST))
                sweep_when_acknowledged();
        }
    }
    settle_clears(_writer);
    return ok;
}

// A burst history is not waited for by its writer: a thread of its own
// removes the burst once every reader acknowledged it, so that a reader
// matching later finds nothing to fetch.
template <typename Ttop>
void DDSPublisher<Ttop>::sweep_when_acknowledged() {
    std::lock_guard<std::mutex> lock(_sweep_mutex);
    _sweep_due = true;
    if (!_sweeper.joinable()) _sweeper = std::thread([this] { sweep(); });
    _sweep_cv.notify_one();
}

template <typename Ttop>
void DDSPublisher<Ttop>::sweep() {
    std::unique_lock<std::mutex> lock(_sweep_mutex);
    for (;;) {
        _sweep_cv.wait(lock, [this] { return _sweep_due || _sweep_stopping; });
        if (_sweep_stopping) return;
        _sweep_due = false;
        lock.unlock();
        // Until every matched reader acknowledged the burst: one that stopped
        // answering is unmatched at the end of its lease. In slices, so that
        // the destructor does not wait long.
        while (!sweep_stopping()) {
            if (_writer->wait_for_acknowledgments(detail::ms_duration(ACK_WAIT_MS / 10)) !=
                detail::ReturnCode_t::RETCODE_OK)
                continue;
            bool swept;
            {
                // Nothing is written between the check and the removal.
                std::lock_guard<std::mutex> publishing(_publish_mutex);
                swept = _writer->wait_for_acknowledgments(detail::ms_duration(0)) ==
                        detail::ReturnCode_t::RETCODE_OK;
                if (swept) clear_history(_writer);
            }
            settle_clears(_writer);
            if (swept) break;
        }
        lock.lock();
    }
}

template <typename Ttop>
bool DDSPublisher<Ttop>::sweep_stopping() {
    std::lock_guard<std::mutex> lock(_sweep_mutex);
    return _sweep_stopping;
}

template <typename Ttop>
bool DDSPublisher<Ttop>::write_and_wait(const MsgTypePtr& message) {
    if (!_writer->write(message.get())) return false;
    _last_write = std::chrono::steady_clock::now().time_since_epoch().count();
    detail::probe_point(this, detail::ProbePoint::publisher_written);
    if (!(_config & config_publisher::WAIT_ACK)) return true;
    return _writer->wait_for_acknowledgments(detail::ms_duration(ACK_WAIT_MS)) ==
           detail::ReturnCode_t::RETCODE_OK;
}

}  // namespace ddsinterface
