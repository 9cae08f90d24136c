// Definitions of DDSServer; included only where its instances are made.
#pragma once

#include <boost/make_shared.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/publisher/qos/PublisherQos.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/subscriber/qos/SubscriberQos.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include "dds_constants.hpp"
#include "dds_server.hpp"
#include "dds_qos.hpp"
#include "detail/endpoint_common.hpp"

namespace ddsinterface {

template <typename Treq, typename Tresp>
ServerRequestListener<Treq, Tresp>::ServerRequestListener(DDSServer<Treq, Tresp>* server)
    : _server(server) {
    // Exactly one background thread is started, chosen by the config. SYNC_SERVER starts the
    // collector, whose body returns at once. Otherwise the worker starts, which serves _requests
    // through the callback. Either thread exists before init() creates the reader, and the worker
    // simply finds an empty queue until then.
    if (_server->_config & config_server::SYNC_SERVER) {
        _forgotten_requests_collector_thread = std::make_unique<std::thread>(
            &ServerRequestListener::forgotten_requests_collector, this);
    } else {
        _async_services_thread =
            std::make_unique<std::thread>(&ServerRequestListener::async_services_thread_func, this);
    }
}

template <typename Treq, typename Tresp>
ServerRequestListener<Treq, Tresp>::~ServerRequestListener() {
    stop();
}

// Called by the server's destructor and again by this destructor. On the second call the threads
// are already joined, so it only sets the flag again.
template <typename Treq, typename Tresp>
void ServerRequestListener<Treq, Tresp>::stop() {
    {
        std::lock_guard<std::mutex> lock(_requests_mutex);
        // _stop is set under _requests_mutex, the mutex the worker's wait predicate runs under, so
        // the worker cannot check the flag and then miss the notify.
        _stop = true;
    }
    _stop_cv.notify_all();
    if (_forgotten_requests_collector_thread && _forgotten_requests_collector_thread->joinable()) {
        _forgotten_requests_collector_thread->join();
    }
    if (_async_services_thread && _async_services_thread->joinable())
        _async_services_thread->join();
}

template <typename Treq, typename Tresp>
void ServerRequestListener<Treq, Tresp>::forgotten_requests_collector() {
    // Pending requests are bounded on arrival (SERVER_MAX_QUEUED_REQUESTS);
    // nothing is left to collect.
}

template <typename Treq, typename Tresp>
void ServerRequestListener<Treq, Tresp>::on_data_available(
    eprosima::fastdds::dds::DataReader* reader) {
    try {
        // An exception ends this pass early. Requests still in the reader stay there until the
        // next notification.
        take_requests(reader);
    } catch (...) {
        // Out of memory for a request: nothing may unwind into Fast DDS.
    }
}

template <typename Treq, typename Tresp>
void ServerRequestListener<Treq, Tresp>::take_requests(eprosima::fastdds::dds::DataReader* reader) {
    using namespace eprosima::fastdds::dds;
    // In SYNC_SERVER mode the application polls the queue through get_pending_request(); otherwise
    // the worker drains _requests.
    const bool polled = _server->_config & config_server::SYNC_SERVER;
    // A single buffer is reused across failed, skipped and invalid takes. It is replaced only once
    // a queue shares it.
    auto request = boost::make_shared<typename Treq::type>();
    SampleInfo info;
    uint32_t failures = 0;
    // Takes everything the reader holds, so that no request waits in the
    // reader for a later notification that may never come.
    for (;;) {
        const ReturnCode_t rc = reader->take_next_sample(request.get(), &info);
        if (rc == ReturnCode_t::RETCODE_NO_DATA) return;
        if (rc != ReturnCode_t::RETCODE_OK) {
            if (++failures >= TAKE_MAX_FAILURES) return;
            continue;
        }
        failures = 0;
        // Samples from disposed or unregistered instances and samples without valid data carry no
        // request, so the same buffer is taken into again.
        if (info.instance_state != ALIVE_INSTANCE_STATE || !info.valid_data) continue;
        if (!polled && !_server->has_callback()) continue;  // nobody to answer it
        {
            std::lock_guard<std::mutex> lock(_requests_mutex);
            if (polled) {
                // When the queue is full, the oldest entry is dropped even if the application
                // already fetched it. A later respond_sync_service for that request then finds
                // nothing and returns false without replying.
                if (_pending_requests.size() >= SERVER_MAX_QUEUED_REQUESTS)
                    _pending_requests.pop_front();
                _pending_requests.push_back(
                    RequestTimeStruct{request, std::chrono::system_clock::now(), false});
            } else {
                if (_requests.size() >= SERVER_MAX_QUEUED_REQUESTS) _requests.pop_front();
                _requests.push_back(request);
            }
        }
        // The queued pointer now belongs to the queue, so the next take needs a fresh object.
        request = boost::make_shared<typename Treq::type>();
    }
}

// Hands out each queued request once, in arrival order. getted marks it as fetched, but it stays
// queued until respond_sync_service removes it. Returns null when every entry has already been
// fetched.
template <typename Treq, typename Tresp>
typename ServerRequestListener<Treq, Tresp>::RequestTypePtr
ServerRequestListener<Treq, Tresp>::get_pending_request() {
    std::lock_guard<std::mutex> lock(_requests_mutex);
    for (auto& entry : _pending_requests) {
        if (!entry.getted) {
            entry.getted = true;
            return entry.request;
        }
    }
    return RequestTypePtr();
}

template <typename Treq, typename Tresp>
bool ServerRequestListener<Treq, Tresp>::respond_sync_service(const RequestTypePtr& request,
                                                              const ResponseTypePtr& response) {
    if (!request || !response) return false;
    {
        std::lock_guard<std::mutex> lock(_requests_mutex);
        // Searches linearly by request_id and removes only the first entry with that id. A request
        // already answered, or one dropped by the bound, is not found, and nothing is written.
        auto it = _pending_requests.begin();
        while (it != _pending_requests.end() && it->request->request_id() != request->request_id())
            ++it;
        if (it == _pending_requests.end()) return false;
        _pending_requests.erase(it);
    }
    // Written outside the lock: intake runs on the thread that also receives
    // the acknowledgements this reply may wait for.
    return _server->send_reply(request, response);
}

// Each pass first waits a full SERVER_WORKER_PERIOD_MS, or until stop, and then serves at most one
// request. A queue of 3 requests therefore takes about 3 periods to drain.
template <typename Treq, typename Tresp>
void ServerRequestListener<Treq, Tresp>::async_services_thread_func() {
    for (;;) {
        RequestTypePtr request;
        {
            std::unique_lock<std::mutex> lock(_requests_mutex);
            const auto period = std::chrono::milliseconds(SERVER_WORKER_PERIOD_MS);
            if (_stop_cv.wait_for(lock, period, [this] { return _stop; })) return;
            if (_requests.empty()) continue;
            request = std::move(_requests.front());
            _requests.pop_front();
        }
        // The handler is copied out under the callback mutex and called outside it. Replacing the
        // callback therefore never waits for a running handler, and the shared pointer keeps the
        // old handler alive until this call ends.
        const auto handler = _server->current_callback();
        if (!handler || !*handler) continue;  // handler removed since: dropped
        ResponseTypePtr response;
        try {
            // A handler that returns null gives no reply.
            response = (*handler)(request);
        } catch (...) {
            // A throwing handler gives no reply; the worker keeps serving.
        }
        // A failed reply is counted by send_reply; the worker goes on serving.
        if (response) _server->send_reply(request, response);
    }
}

template <typename Treq, typename Tresp>
DDSServer<Treq, Tresp>::DDSServer(const std::string& service_name,
                                  eprosima::fastdds::dds::DomainParticipant* participant,
                                  uint32_t config)
    : _service_name(service_name),
      _config(config),
      _participant(participant),
      _typeRequest(new Treq()),
      _typeResponse(new Tresp()),
      _req_listener(this) {
    _initialized = init();
}

template <typename Treq, typename Tresp>
bool DDSServer<Treq, Tresp>::init() {
    using namespace eprosima::fastdds::dds;
    if (_participant == nullptr) return false;
    const bool big_msg = _config & config_server::BIG_MSG;

    _typeRequest.register_type(_participant);
    _mp_request_sub =
        _participant->create_subscriber(SUBSCRIBER_QOS_DEFAULT, nullptr, StatusMask::all());
    if (_mp_request_sub == nullptr) return false;
    // Uses the same "_req" and "_resp" suffixes as DDSClient, so a client of the same service name
    // matches these endpoints.
    _mp_request_topic = detail::create_topic(_participant, _service_name + "_req", _typeRequest);
    if (_mp_request_topic == nullptr) return false;
    _mp_request_reader = detail::create_reader(_mp_request_sub, _mp_request_topic,
                                               server_request_reader_qos(big_msg), &_req_listener);
    if (_mp_request_reader == nullptr) return false;

    _typeResponse.register_type(_participant);
    _mp_response_pub =
        _participant->create_publisher(PUBLISHER_QOS_DEFAULT, nullptr, StatusMask::all());
    if (_mp_response_pub == nullptr) return false;
    _mp_response_topic = detail::create_topic(_participant, _service_name + "_resp", _typeResponse);
    if (_mp_response_topic == nullptr) return false;
    // The reply writer has no listener: the server keeps no match count and replies whenever a
    // request arrives.
    _mp_response_writer = detail::create_writer(_mp_response_pub, _mp_response_topic,
                                                server_reply_writer_qos(big_msg), nullptr);
    return _mp_response_writer != nullptr;
}

template <typename Treq, typename Tresp>
DDSServer<Treq, Tresp>::~DDSServer() {
    // The worker may be writing a reply: it ends before the writer goes.
    _req_listener.stop();
    // Each endpoint is deleted before its publisher or subscriber, and the topics last. Null
    // checks cover an init() that stopped part way.
    if (_mp_request_reader != nullptr) detail::delete_reader(_mp_request_sub, _mp_request_reader);
    if (_mp_request_sub != nullptr) _participant->delete_subscriber(_mp_request_sub);
    if (_mp_request_topic != nullptr) _participant->delete_topic(_mp_request_topic);
    if (_mp_response_writer != nullptr)
        detail::delete_writer(_mp_response_pub, _mp_response_writer);
    if (_mp_response_pub != nullptr) _participant->delete_publisher(_mp_response_pub);
    if (_mp_response_topic != nullptr) _participant->delete_topic(_mp_response_topic);
}

template <typename Treq, typename Tresp>
void DDSServer<Treq, Tresp>::set_incoming_request_callback(IncomingRequestCallbackType callback) {
    CallbackPtr stored;
    // An empty function is stored as a null pointer, so has_callback() reports false and intake
    // drops requests.
    if (callback)
        stored = boost::make_shared<const IncomingRequestCallbackType>(std::move(callback));
    std::lock_guard<std::mutex> lock(_callback_mutex);
    // stored is declared before the lock, so it is destroyed after the lock is released. The old
    // callback is therefore freed outside _callback_mutex.
    _incoming_request_callback.swap(stored);
}

template <typename Treq, typename Tresp>
typename DDSServer<Treq, Tresp>::CallbackPtr DDSServer<Treq, Tresp>::current_callback() {
    std::lock_guard<std::mutex> lock(_callback_mutex);
    return _incoming_request_callback;
}

template <typename Treq, typename Tresp>
bool DDSServer<Treq, Tresp>::has_callback() {
    std::lock_guard<std::mutex> lock(_callback_mutex);
    // Both the pointer and the function it holds must be non-empty.
    return _incoming_request_callback && *_incoming_request_callback;
}

template <typename Treq, typename Tresp>
typename DDSServer<Treq, Tresp>::RequestTypePtr DDSServer<Treq, Tresp>::get_pending_request() {
    return _req_listener.get_pending_request();
}

template <typename Treq, typename Tresp>
bool DDSServer<Treq, Tresp>::respond_sync_service(const RequestTypePtr& request,
                                                  const ResponseTypePtr& response) {
    return _req_listener.respond_sync_service(request, response);
}

template <typename Treq, typename Tresp>
bool DDSServer<Treq, Tresp>::send_reply(const RequestTypePtr& request,
                                        const ResponseTypePtr& response) {
    // The reply carries the request's id, which is how DDSClient::call tells it apart. This
    // overwrites the id in the caller's response object.
    response->request_id(request->request_id());
    if (_mp_response_writer == nullptr || !_mp_response_writer->write(response.get())) {
        ++_fails_cnt;
        return false;
    }
    // With WAIT_ACK, a reply that was written but not acknowledged by every reader within
    // ACK_WAIT_MS still counts as a failure and returns false.
    if ((_config & config_server::WAIT_ACK) &&
        _mp_response_writer->wait_for_acknowledgments(detail::ms_duration(ACK_WAIT_MS)) !=
            detail::ReturnCode_t::RETCODE_OK) {
        ++_fails_cnt;
        return false;
    }
    return true;
}

}  // namespace ddsinterface
