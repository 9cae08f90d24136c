// The robot side of a request/reply service S (requests on S + "_req",
// replies on S + "_resp", matched by request_id), on plain Fast DDS entities.
//
// A client's reply reader is best-effort and volatile: a reply written before
// our reply writer has matched that reader is lost for good. The client may
// already count as ready (it only watches its own side), so a reply waits
// until a reply reader of the requesting participant is known to be matched
// here (ReplyReaders), for at most `hold` after it is due; after that it is
// written anyway.
//
// Requests that do not decode are dropped and reported (a `malformed` event).
//
// Servers are created and destroyed on one thread (topics are looked up).
// Requests are taken on a Fast DDS thread, where their requester is named (as
// it is known then: it may leave before its reply) and they are told to the receipt
// hook (so that what the simulator prints follows the order in which requests
// and samples arrived), and handled, one at a time, on the server's own worker
// thread, which also writes the replies; a handler may therefore block briefly
// and create DDS entities. A handler may also answer later: it takes a handle
// (Call::later) whose send() any thread may call.
#pragma once

#include "checked_reader.hpp"
#include "dds_plain.hpp"
#include "events.hpp"
#include "peers.hpp"
#include "reply_readers.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace robot_bridge_sim {

/// What the handler decided for one request.
struct Answer {
    bool reply = true;  // false: the request is left without a reply
    std::chrono::milliseconds delay{0};
};

/// How a reply went out.
struct Delivery {
    bool written = false;
    bool matched = false;  // a reply reader of the requester was known to be matched when written
    std::chrono::duration<double, std::milli> held{0};  // from due to written
};

/// Who sent a request: its participant, and its name when the request was
/// taken (the participant may be gone by the time the reply is written).
struct Requester {
    GuidPrefix origin;
    std::string name;
};

/// The part of a server that replies sent later reach: the worker's queues
/// and wake-up. It outlives the server while a later reply holds it.
template <class Request, class Reply>
struct ServerQueues {
    using Clock = std::chrono::steady_clock;
    struct Scheduled {
        std::shared_ptr<Request> request;
        Requester from;
        std::shared_ptr<Reply> reply;
        Clock::time_point due;
    };
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::deque<std::pair<std::shared_ptr<Request>, Requester>> incoming;
    std::deque<Scheduled> scheduled;
    ReplyReaders readers;  // the reply writer's matched readers
    size_t later = 0;      // replies a handler will send later

    /// Changes `readers` and wakes the worker: a held reply may now go.
    template <class Change>
    void readers_changed(Change change) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            change(readers);
        }
        wake.notify_all();
    }
};

/// A reply that its handler sends later, from any thread.
template <class Request, class Reply>
class LaterReply {
  public:
    LaterReply(std::shared_ptr<ServerQueues<Request, Reply>> queues,
               std::shared_ptr<Request> request, Requester from, std::shared_ptr<Reply> reply)
        : _queues(std::move(queues)),
          _request(std::move(request)),
          _from(std::move(from)),
          _reply(std::move(reply)) {
        std::lock_guard<std::mutex> lock(_queues->mutex);
        ++_queues->later;
    }
    ~LaterReply() {
        if (_sent) return;
        std::lock_guard<std::mutex> lock(_queues->mutex);
        --_queues->later;
    }
    LaterReply(const LaterReply&) = delete;
    LaterReply& operator=(const LaterReply&) = delete;

    const Request& request() const { return *_request; }
    /// The reply to fill; not to be touched after send().
    Reply& reply() { return *_reply; }

    /// Queues the reply to go out now (held like any reply until the
    /// requester's reader is matched). False when it was sent already or the
    /// server has stopped.
    bool send() {
        if (_sent.exchange(true)) return false;
        {
            std::lock_guard<std::mutex> lock(_queues->mutex);
            --_queues->later;
            if (_queues->stop) return false;
            _reply->request_id(_request->request_id());
            _queues->scheduled.push_back(
                {_request, _from, _reply, ServerQueues<Request, Reply>::Clock::now()});
        }
        _queues->wake.notify_all();
        return true;
    }

  private:
    const std::shared_ptr<ServerQueues<Request, Reply>> _queues;
    const std::shared_ptr<Request> _request;
    const Requester _from;
    const std::shared_ptr<Reply> _reply;
    std::atomic<bool> _sent{false};
};

template <class Treq, class Tresp>
class ServiceServer {
  public:
    using Request = typename Treq::type;
    using Reply = typename Tresp::type;
    using Later = std::shared_ptr<LaterReply<Request, Reply>>;

    /// One request in its handler.
    class Call {
      public:
        const Request& request;
        const Requester& from;
        Reply& reply;

        /// The reply goes out when the handle's send() is called (the Answer
        /// the handler returns is then not looked at).
        Later later() {
            if (!_later) {
                _later =
                    std::make_shared<LaterReply<Request, Reply>>(_queues, _request, from, _reply);
            }
            return _later;
        }

      private:
        friend class ServiceServer;
        Call(std::shared_ptr<ServerQueues<Request, Reply>> queues, std::shared_ptr<Request> req,
             const Requester& f, std::shared_ptr<Reply> rep)
            : request(*req),
              from(f),
              reply(*rep),
              _queues(std::move(queues)),
              _request(std::move(req)),
              _reply(std::move(rep)) {}
        std::shared_ptr<ServerQueues<Request, Reply>> _queues;
        std::shared_ptr<Request> _request;
        std::shared_ptr<Reply> _reply;
        Later _later;
    };

    /// Told about every request that will be handled, as it is taken (on a
    /// Fast DDS thread, before its handler runs).
    using ReceiptHook = std::function<void(const Request&, const Requester&)>;
    /// Fills the reply (request_id is set by the server) and decides its fate.
    using Handler = std::function<Answer(Call&)>;
    /// Told about every reply once it has been written (or failed to be).
    using DeliveryHook =
        std::function<void(const Request&, const Requester&, const Reply&, const Delivery&)>;

    /// Requests waiting for the worker, for their reply's time or for a
    /// handler that answers later, at most; further ones are dropped.
    static constexpr size_t kMaxPending = 1000;

    /// `participant` must exist, and `peers` must be its listener: it names
    /// requesters and tells of the readers of its topics.
    ServiceServer(dds::DomainParticipant* participant, std::string service, Events& events,
                  Peers& peers, ReceiptHook received, Handler handler, DeliveryHook delivered,
                  std::chrono::milliseconds hold)
        : _service(std::move(service)),
          _events(events),
          _peers(peers),
          _received(std::move(received)),
          _handler(std::move(handler)),
          _delivered(std::move(delivered)),
          _hold(hold),
          _reader_listener(*this),
          _writer_listener(*this) {
        // Volatile so that a restarted simulator is not handed requests of the
        // past. Requests are read best-effort, as a robot's bridge reads them:
        // a request written before this reader has matched its writer is lost,
        // and the SDK's clients have to cope with that.
        ddsplain::EndpointQos qos;
        qos.transient_local = false;
        qos.depth = 100;
        ddsplain::EndpointQos request_qos = qos;
        request_qos.reliable = false;
        const dds::DataWriterQos reply_qos = ddsplain::writer_qos(qos);
        dds::TypeSupport reply_type(new Tresp());
        // Every reader known before the writer matches any: its reports name
        // them. Only those that can match it: one that never will would keep
        // the count from settling a doubt. The holder's publisher gets the
        // participant's default QoS, which a site's default profile may fill
        // (a partition, say).
        const MatchTerms offer =
            writer_terms(reply_type.get_type_name(), reply_type->m_isGetKeyDefined, reply_qos,
                         participant->get_default_publisher_qos());
        _watch = _peers.watch(
            _service + "_resp", offer, [q = _q](ReaderEvent event, const GUID_t& reader) {
                q->readers_changed([&](ReplyReaders& r) { r.told(event, reader); });
            });
        // The reply writer first: a request taken before it exists could not be answered.
        _writer = std::make_unique<ddsplain::WriterHolder>(
            participant, _service + "_resp", reply_type, reply_qos, &_writer_listener);
        if (!*_writer) return;
        _reader = std::make_unique<ddsplain::ReaderHolder>(
            participant, _service + "_req", dds::TypeSupport(new CheckedType<Treq>()),
            ddsplain::reader_qos(request_qos), &_reader_listener);
        if (!*_reader || !decodes_checked<Treq>(
                             participant, (*_reader)->get_topicdescription()->get_type_name())) {
            return;
        }
        _ok = true;
        _worker = std::thread([this] { work(); });
    }

    ~ServiceServer() {
        // No intake first, then no worker, then no writer it could still use.
        _reader.reset();
        {
            std::lock_guard<std::mutex> lock(_q->mutex);
            _q->stop = true;
        }
        _q->wake.notify_all();
        if (_worker.joinable()) _worker.join();
        _writer.reset();
    }

    ServiceServer(const ServiceServer&) = delete;
    ServiceServer& operator=(const ServiceServer&) = delete;

    bool ok() const { return _ok; }
    const std::string& service() const { return _service; }

  private:
    using Clock = std::chrono::steady_clock;
    using Queues = ServerQueues<Request, Reply>;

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

    // Fast DDS thread: queue what arrived, nothing more.
    void take(dds::DataReader* reader) {
        uint64_t failed = 0;
        for (;;) {
            auto request = std::make_shared<Request>();
            dds::SampleInfo info;
            if (take_counted(reader, request.get(), &info, failed) != ReturnCode_t::RETCODE_OK) {
                if (failed > 0) report_malformed(_events, _service + "_req", failed);
                return;
            }
            if (!info.valid_data || info.instance_state != dds::ALIVE_INSTANCE_STATE) continue;
            const GuidPrefix origin = info.sample_identity.writer_guid().guidPrefix;
            Requester from{origin, _peers.name_of(origin)};
            bool dropped = false;
            {
                std::lock_guard<std::mutex> lock(_q->mutex);
                if (_q->incoming.size() + _q->scheduled.size() + _q->later >= kMaxPending) {
                    dropped = true;
                } else {
                    // Under the lock: nothing the handler prints comes before it.
                    _received(*request, from);
                    _q->incoming.push_back({request, std::move(from)});
                }
            }
            if (dropped) {
                _events.emit("warning", {{"service", _service}, {"message", "request dropped"}},
                             _service + ": too many requests waiting, one dropped");
            } else {
                _q->wake.notify_all();
            }
        }
    }

    void reader_matched(const dds::PublicationMatchedStatus& info) {
        _q->readers_changed([&](ReplyReaders& r) { r.take(info); });
    }

    void work() {
        Queues& q = *_q;
        std::unique_lock<std::mutex> lock(q.mutex);
        while (!q.stop) {
            while (!q.incoming.empty() && !q.stop) {
                auto [request, from] = std::move(q.incoming.front());
                q.incoming.pop_front();
                lock.unlock();
                auto reply = std::make_shared<Reply>();
                Call call(_q, request, from, reply);
                const Answer answer = _handler(call);
                lock.lock();
                if (!call._later && answer.reply) {
                    reply->request_id(request->request_id());
                    q.scheduled.push_back(
                        {request, std::move(from), reply, Clock::now() + answer.delay});
                }
            }
            Clock::time_point next = Clock::time_point::max();
            const Clock::time_point now = Clock::now();
            for (auto it = q.scheduled.begin(); it != q.scheduled.end() && !q.stop;) {
                const bool matched = q.readers.matched(it->from.origin);
                if (it->due <= now && (matched || now >= it->due + _hold)) {
                    typename Queues::Scheduled s = std::move(*it);
                    it = q.scheduled.erase(it);
                    lock.unlock();
                    send(s, matched, now);
                    lock.lock();
                    // A later reply may have been queued meanwhile: look again.
                    it = q.scheduled.begin();
                } else {
                    next = std::min(next, it->due <= now ? it->due + _hold : it->due);
                    ++it;
                }
            }
            if (q.stop || !q.incoming.empty()) continue;
            if (next == Clock::time_point::max()) {
                q.wake.wait(lock);
            } else {
                q.wake.wait_until(lock, next);
            }
        }
    }

    void send(const typename Queues::Scheduled& s, bool matched, Clock::time_point now) {
        Delivery d;
        d.matched = matched;
        d.held = now - s.due;
        d.written = (*_writer)->write(s.reply.get());
        _delivered(*s.request, s.from, *s.reply, d);
    }

    const std::string _service;
    Events& _events;
    Peers& _peers;
    Peers::Watching _watch;  // ends in every path, a constructor that throws included
    const ReceiptHook _received;
    const Handler _handler;
    const DeliveryHook _delivered;
    const std::chrono::milliseconds _hold;
    ReaderListener _reader_listener;
    WriterListener _writer_listener;
    const std::shared_ptr<Queues> _q = std::make_shared<Queues>();
    std::unique_ptr<ddsplain::WriterHolder> _writer;
    std::unique_ptr<ddsplain::ReaderHolder> _reader;
    bool _ok = false;
    std::thread _worker;
};

}  // namespace robot_bridge_sim
