// The robot side calling a service S of an application (requests on S +
// "_req", replies on S + "_resp"), on plain Fast DDS entities: the bridge
// forwards commands this way (e.g. to "CommCommand_In_<app>").
//
// call() returns at once. A request is written once a server's request
// reader is matched (a request written before would be lost: that reader is
// volatile); its reply, or the lack of one within the timeout, is handed to
// the caller's callback on the client's own thread.
#pragma once

#include "dds_constants.hpp"
#include <optional>
#include "dds_plain.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace robot_bridge_sim {

template <class Treq, class Tresp>
class ServiceClient {
  public:
    using Request = typename Treq::type;
    using Reply = typename Tresp::type;
    /// The reply, or null when none came within the call's timeout.
    using Done = std::function<void(const Reply*)>;
    using Clock = std::chrono::steady_clock;

    /// Calls waiting at once, at most; further calls fail at once.
    static constexpr size_t kMaxPending = 1000;

    ServiceClient(eprosima::fastdds::dds::DomainParticipant* participant,
                  const std::string& service)
        : _service(service),
          _requests(participant, service + "_req", request_qos()),
          _replies(
              participant, service + "_resp",
              [this](const Reply& r, const ddsplain::fdds::SampleInfo&) { arrived(r); },
              reply_qos()) {
        if (_requests && _replies) _worker = std::thread([this] { work(); });
    }

    ~ServiceClient() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stop = true;
        }
        _wake.notify_all();
        if (_worker.joinable()) _worker.join();
    }

    ServiceClient(const ServiceClient&) = delete;
    ServiceClient& operator=(const ServiceClient&) = delete;

    bool ok() const { return _worker.joinable(); }
    const std::string& service() const { return _service; }
    /// Servers whose request reader is matched now.
    int32_t servers() const { return _requests.matched(); }

    /// Sends `request` (its request_id is set here) and returns its id; `done`
    /// follows on the client's thread. -1 (and `done` not called) when too
    /// many calls wait or the client is not ok.
    int32_t call(Request request, std::chrono::milliseconds timeout, Done done) {
        if (!ok()) return -1;
        int32_t id;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_pending.size() >= kMaxPending) return -1;
            id = _next_id++;
            if (_next_id < 0) _next_id = 1;
            request.request_id(id);
            _pending.push_back(
                {std::move(request), Clock::now() + timeout, std::move(done), false});
        }
        _wake.notify_all();
        return id;
    }

  private:
    struct Pending {
        Request request;
        Clock::time_point deadline;
        Done done;
        bool written;
    };

    static ddsplain::EndpointQos request_qos() {
        ddsplain::EndpointQos q;
        q.transient_local = false;
        q.depth = 100;
        return q;
    }
    static ddsplain::EndpointQos reply_qos() { return request_qos(); }

    // Fast DDS thread.
    void arrived(const Reply& reply) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_replies_in.size() >= kMaxPending) return;
            _replies_in.push_back(reply);
        }
        _wake.notify_all();
    }

    void work() {
        std::unique_lock<std::mutex> lock(_mutex);
        while (!_stop) {
            // Replies first: each ends the call it answers; others are dropped.
            while (!_replies_in.empty()) {
                Reply reply = std::move(_replies_in.front());
                _replies_in.pop_front();
                for (auto it = _pending.begin(); it != _pending.end(); ++it) {
                    if (it->written && it->request.request_id() == reply.request_id()) {
                        Done done = std::move(it->done);
                        _pending.erase(it);
                        lock.unlock();
                        done(&reply);
                        lock.lock();
                        break;
                    }
                }
            }
            const auto now = Clock::now();
            // The application's request reader is best-effort and drops what
            // arrives before it has matched this writer: settle first, as the
            // SDK's clients do.
            if (_requests.matched() == 0) {
                _matched_since.reset();
            } else if (!_matched_since) {
                _matched_since = now;
            }
            const bool server = _matched_since &&
                                now - *_matched_since >=
                                    std::chrono::milliseconds(ddsinterface::CLIENT_READY_SETTLE_MS);
            bool waiting_for_server = false;
            Clock::time_point next = Clock::time_point::max();
            for (auto it = _pending.begin(); it != _pending.end();) {
                if (now >= it->deadline) {
                    Done done = std::move(it->done);
                    it = _pending.erase(it);
                    lock.unlock();
                    done(nullptr);
                    lock.lock();
                    it = _pending.begin();  // the list may have changed meanwhile
                    continue;
                }
                if (!it->written) {
                    if (server) {
                        it->written = _requests.write(it->request);
                    } else {
                        waiting_for_server = true;
                    }
                }
                next = std::min(next, it->deadline);
                ++it;
            }
            if (_stop || !_replies_in.empty()) continue;
            // Matching is not signalled here: look again soon while a request waits for it.
            if (waiting_for_server) next = std::min(next, now + std::chrono::milliseconds(5));
            if (next == Clock::time_point::max()) {
                _wake.wait(lock);
            } else {
                _wake.wait_until(lock, next);
            }
        }
    }

    const std::string _service;
    ddsplain::Writer<Treq> _requests;
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stop = false;
    int32_t _next_id = 1;
    std::deque<Pending> _pending;
    std::optional<Clock::time_point> _matched_since;  // worker thread only
    std::deque<Reply> _replies_in;
    ddsplain::Reader<Tresp> _replies;  // after what its callback uses
    std::thread _worker;
};

}  // namespace robot_bridge_sim
