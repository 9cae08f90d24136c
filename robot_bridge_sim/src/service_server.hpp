// The robot side of a request/reply service S (requests on S + "_req",
// replies on S + "_resp", matched by request_id), on plain Fast DDS entities.
//
// A client's reply reader is best-effort and volatile: a reply written before
// our reply writer has matched that reader is lost for good. The client may
// already count as ready (it only watches its own side), so a reply waits
// until the requesting participant's reply reader is matched here, for at
// most `hold` after it is due; after that it is written anyway.
//
// Servers are created and destroyed on one thread (topics are looked up).
// Requests are taken on a Fast DDS thread and handled, one at a time, on the
// server's own worker thread, which also writes the replies; a handler may
// therefore block briefly and create DDS entities.
#pragma once

#include "events.hpp"

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/common/InstanceHandle.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace robot_bridge_sim {

namespace dds = eprosima::fastdds::dds;
using GuidPrefix = eprosima::fastrtps::rtps::GuidPrefix_t;

inline std::string to_string(const GuidPrefix& prefix) {
    std::ostringstream out;
    out << prefix;
    return out.str();
}

/// What the handler decided for one request.
struct Answer {
    bool reply = true;  // false: the request is left without a reply
    std::chrono::milliseconds delay{0};
};

/// How a reply went out.
struct Delivery {
    bool written = false;
    bool matched = false;  // the requester's reply reader was matched when it was written
    std::chrono::duration<double, std::milli> held{0};  // from due to written
};

template <class Treq, class Tresp>
class ServiceServer {
  public:
    using Request = typename Treq::type;
    using Reply = typename Tresp::type;
    /// Fills the reply (request_id is set by the server) and decides its fate.
    using Handler = std::function<Answer(const Request&, const GuidPrefix& origin, Reply&)>;
    /// Told about every reply once it has been written (or failed to be).
    using DeliveryHook = std::function<void(const Request&, const GuidPrefix& origin, const Reply&,
                                            const Delivery&)>;

    /// Requests waiting for the worker or for their reply's time, at most.
    static constexpr size_t kMaxPending = 1000;

    ServiceServer(dds::DomainParticipant* participant, std::string service, Events& events,
                  Handler handler, DeliveryHook delivered, std::chrono::milliseconds hold)
        : _participant(participant),
          _service(std::move(service)),
          _events(events),
          _handler(std::move(handler)),
          _delivered(std::move(delivered)),
          _hold(hold),
          _request_type(new Treq()),
          _reply_type(new Tresp()),
          _reader_listener(*this),
          _writer_listener(*this) {
        _ok = init();
        if (_ok) _worker = std::thread([this] { work(); });
    }

    ~ServiceServer() {
        // No intake first, then no worker, then no writer it could still use.
        if (_reader) {
            _reader->set_listener(nullptr);
            _subscriber->delete_datareader(_reader);
        }
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stop = true;
        }
        _wake.notify_all();
        if (_worker.joinable()) _worker.join();
        if (_writer) {
            _writer->set_listener(nullptr);
            _publisher->delete_datawriter(_writer);
        }
        if (_subscriber) _participant->delete_subscriber(_subscriber);
        if (_publisher) _participant->delete_publisher(_publisher);
        if (_request_topic && _owns_request_topic) _participant->delete_topic(_request_topic);
        if (_reply_topic && _owns_reply_topic) _participant->delete_topic(_reply_topic);
    }

    ServiceServer(const ServiceServer&) = delete;
    ServiceServer& operator=(const ServiceServer&) = delete;

    bool ok() const { return _ok; }
    const std::string& service() const { return _service; }

  private:
    using Clock = std::chrono::steady_clock;

    struct Scheduled {
        std::shared_ptr<Request> request;
        GuidPrefix origin;
        std::shared_ptr<Reply> reply;
        Clock::time_point due;
    };

    struct ReaderListener : dds::DataReaderListener {
        explicit ReaderListener(ServiceServer& s) : server(s) {}
        void on_data_available(dds::DataReader* reader) override { server.take(reader); }
        ServiceServer& server;
    };

    struct WriterListener : dds::DataWriterListener {
        explicit WriterListener(ServiceServer& s) : server(s) {}
        void on_publication_matched(dds::DataWriter*,
                                    const dds::PublicationMatchedStatus& info) override {
            server.reader_matched(info);
        }
        ServiceServer& server;
    };

    bool init() {
        _request_type.register_type(_participant);
        _reply_type.register_type(_participant);
        _request_topic = topic(_service + "_req", _request_type, _owns_request_topic);
        _reply_topic = topic(_service + "_resp", _reply_type, _owns_reply_topic);
        if (!_request_topic || !_reply_topic) return false;
        _subscriber = _participant->create_subscriber(dds::SUBSCRIBER_QOS_DEFAULT);
        _publisher = _participant->create_publisher(dds::PUBLISHER_QOS_DEFAULT);
        if (!_subscriber || !_publisher) return false;

        // Volatile so that a restarted simulator is not handed requests of the
        // past. Requests are read best-effort, as a robot's bridge reads them:
        // a request written before this reader has matched its writer is lost,
        // and the SDK's clients have to cope with that.
        dds::DataWriterQos wqos = dds::DATAWRITER_QOS_DEFAULT;
        wqos.reliability().kind = dds::RELIABLE_RELIABILITY_QOS;
        wqos.durability().kind = dds::VOLATILE_DURABILITY_QOS;
        wqos.history().kind = dds::KEEP_LAST_HISTORY_QOS;
        wqos.history().depth = 100;
        wqos.endpoint().history_memory_policy =
            eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
        _writer = _publisher->create_datawriter(_reply_topic, wqos, &_writer_listener);
        if (!_writer) return false;

        dds::DataReaderQos rqos = dds::DATAREADER_QOS_DEFAULT;
        rqos.reliability().kind = dds::BEST_EFFORT_RELIABILITY_QOS;
        rqos.durability().kind = dds::VOLATILE_DURABILITY_QOS;
        rqos.history().kind = dds::KEEP_LAST_HISTORY_QOS;
        rqos.history().depth = 100;
        rqos.endpoint().history_memory_policy =
            eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
        _reader = _subscriber->create_datareader(_request_topic, rqos, &_reader_listener);
        return _reader != nullptr;
    }

    // A second server of the service on the same participant shares the
    // topics of the first (a participant holds one topic per name).
    dds::Topic* topic(const std::string& name, const dds::TypeSupport& type, bool& owned) {
        if (auto* existing = _participant->lookup_topicdescription(name)) {
            owned = false;
            auto* t = dynamic_cast<dds::Topic*>(existing);
            return t && t->get_type_name() == type.get_type_name() ? t : nullptr;
        }
        owned = true;
        return _participant->create_topic(name, type.get_type_name(), dds::TOPIC_QOS_DEFAULT);
    }

    // Fast DDS thread: queue what arrived, nothing more.
    void take(dds::DataReader* reader) {
        for (;;) {
            auto request = std::make_shared<Request>();
            dds::SampleInfo info;
            if (reader->take_next_sample(request.get(), &info) != ReturnCode_t::RETCODE_OK) return;
            if (!info.valid_data || info.instance_state != dds::ALIVE_INSTANCE_STATE) continue;
            bool dropped = false;
            {
                std::lock_guard<std::mutex> lock(_mutex);
                if (_incoming.size() + _scheduled.size() >= kMaxPending) {
                    dropped = true;
                } else {
                    _incoming.push_back({request, info.sample_identity.writer_guid().guidPrefix});
                }
            }
            if (dropped) {
                _events.emit("warning", {{"service", _service}, {"message", "request dropped"}},
                             _service + ": too many requests waiting, one dropped");
            } else {
                _wake.notify_all();
            }
        }
    }

    void reader_matched(const dds::PublicationMatchedStatus& info) {
        const GuidPrefix prefix =
            eprosima::fastrtps::rtps::iHandle2GUID(info.last_subscription_handle).guidPrefix;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (info.current_count_change > 0) {
                ++_matched[prefix];
            } else if (info.current_count_change < 0) {
                auto it = _matched.find(prefix);
                if (it != _matched.end() && --it->second <= 0) _matched.erase(it);
            }
        }
        _wake.notify_all();
    }

    void work() {
        std::unique_lock<std::mutex> lock(_mutex);
        while (!_stop) {
            while (!_incoming.empty() && !_stop) {
                auto [request, origin] = std::move(_incoming.front());
                _incoming.pop_front();
                lock.unlock();
                auto reply = std::make_shared<Reply>();
                Answer answer = _handler(*request, origin, *reply);
                lock.lock();
                if (answer.reply) {
                    reply->request_id(request->request_id());
                    _scheduled.push_back({request, origin, reply, Clock::now() + answer.delay});
                }
            }
            Clock::time_point next = Clock::time_point::max();
            const Clock::time_point now = Clock::now();
            for (auto it = _scheduled.begin(); it != _scheduled.end() && !_stop;) {
                const bool matched = _matched.count(it->origin) != 0;
                if (it->due <= now && (matched || now >= it->due + _hold)) {
                    Scheduled s = std::move(*it);
                    it = _scheduled.erase(it);
                    lock.unlock();
                    send(s, matched, now);
                    lock.lock();
                } else {
                    next = std::min(next, it->due <= now ? it->due + _hold : it->due);
                    ++it;
                }
            }
            if (_stop || !_incoming.empty()) continue;
            if (next == Clock::time_point::max()) {
                _wake.wait(lock);
            } else {
                _wake.wait_until(lock, next);
            }
        }
    }

    void send(const Scheduled& s, bool matched, Clock::time_point now) {
        Delivery d;
        d.matched = matched;
        d.held = now - s.due;
        d.written = _writer->write(s.reply.get());
        _delivered(*s.request, s.origin, *s.reply, d);
    }

    dds::DomainParticipant* const _participant;
    const std::string _service;
    Events& _events;
    const Handler _handler;
    const DeliveryHook _delivered;
    const std::chrono::milliseconds _hold;
    dds::TypeSupport _request_type;
    dds::TypeSupport _reply_type;
    ReaderListener _reader_listener;
    WriterListener _writer_listener;
    dds::Topic* _request_topic = nullptr;
    dds::Topic* _reply_topic = nullptr;
    bool _owns_request_topic = false;
    bool _owns_reply_topic = false;
    dds::Subscriber* _subscriber = nullptr;
    dds::Publisher* _publisher = nullptr;
    dds::DataReader* _reader = nullptr;
    dds::DataWriter* _writer = nullptr;
    bool _ok = false;

    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stop = false;
    std::deque<std::pair<std::shared_ptr<Request>, GuidPrefix>> _incoming;
    std::deque<Scheduled> _scheduled;
    std::map<GuidPrefix, int> _matched;  // our reply writer's matched readers, by participant
    std::thread _worker;
};

}  // namespace robot_bridge_sim
