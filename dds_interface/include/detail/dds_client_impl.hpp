// Definitions of DDSClient; included only where its instances are made.
#pragma once

#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdlib>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/publisher/qos/PublisherQos.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/subscriber/qos/SubscriberQos.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include "dds_client.hpp"
#include "dds_constants.hpp"
#include "dds_qos.hpp"
#include "detail/endpoint_common.hpp"

namespace ddsinterface {

// Passes every match change of the request writer to the owning client, which recomputes readiness
// from it; while no client is attached the change is dropped.
template <typename Treq, typename Tresp>
void ClientRequestListener<Treq, Tresp>::on_publication_matched(
    eprosima::fastdds::dds::DataWriter*,
    const eprosima::fastdds::dds::PublicationMatchedStatus& info) {
    if (client != nullptr) client->count_request_match(info);
}

// Same for the response reader: each change reaches count_response_match, so readiness needs both
// directions matched.
template <typename Treq, typename Tresp>
void ClientResponseListener<Treq, Tresp>::on_subscription_matched(
    eprosima::fastdds::dds::DataReader*,
    const eprosima::fastdds::dds::SubscriptionMatchedStatus& info) {
    if (client != nullptr) client->count_response_match(info);
}

// The listeners point back to this client before init() creates any endpoint, so match events that
// arrive while init() is still waiting already update readiness. init() can block for up to
// timeout_ms, and its result becomes _initialized.
template <typename Treq, typename Tresp>
DDSClient<Treq, Tresp>::DDSClient(const std::string& service_name,
                                  eprosima::fastdds::dds::DomainParticipant* participant,
                                  uint32_t config, uint32_t timeout_ms)
    : _service_name(service_name),
      _config(config),
      _timeout_ms(timeout_ms),
      _participant(participant),
      _typeRequest(new Treq()),
      _typeResponse(new Tresp()) {
    _req_listener.client = this;
    _resp_listener.client = this;
    _initialized = init();
}

template <typename Treq, typename Tresp>
bool DDSClient<Treq, Tresp>::init() {
    using namespace eprosima::fastdds::dds;
    // Each early return leaves the entities created so far in place; the destructor deletes
    // whichever pointers are non-null.
    if (_participant == nullptr) return false;
    const bool big_msg = _config & config_client::BIG_MSG;

    _typeRequest.register_type(_participant);
    _mp_request_pub =
        _participant->create_publisher(PUBLISHER_QOS_DEFAULT, nullptr, StatusMask::all());
    if (_mp_request_pub == nullptr) return false;
    // The topic names are the service name plus "_req" and "_resp". The server builds the same
    // names, and that is how the two sides meet.
    _mp_request_topic = detail::create_topic(_participant, _service_name + "_req", _typeRequest);
    if (_mp_request_topic == nullptr) return false;
    _mp_request_writer = detail::create_writer(_mp_request_pub, _mp_request_topic,
                                               client_request_writer_qos(big_msg), &_req_listener);
    if (_mp_request_writer == nullptr) return false;

    _typeResponse.register_type(_participant);
    _mp_response_sub =
        _participant->create_subscriber(SUBSCRIBER_QOS_DEFAULT, nullptr, StatusMask::all());
    if (_mp_response_sub == nullptr) return false;
    _mp_response_topic = detail::create_topic(_participant, _service_name + "_resp", _typeResponse);
    if (_mp_response_topic == nullptr) return false;
    _mp_response_reader = detail::create_reader(_mp_response_sub, _mp_response_topic,
                                                client_reply_reader_qos(big_msg), &_resp_listener);
    if (_mp_response_reader == nullptr) return false;

    // Steps of 10 ms, left as soon as the client is ready; a budget below one
    // step never succeeds.
    std::unique_lock<std::mutex> lock(_m_isReady_mutex);
    // Integer division sets the step count: timeout_ms 25 gives two steps, so at most about 20 ms
    // are waited. check_ready() notifies _ready_changed, which ends a step early once the
    // predicate holds.
    for (uint32_t i = 0; i < _timeout_ms / 10; ++i) {
        if (_ready_changed.wait_for(lock, std::chrono::milliseconds(10),
                                    [this] { return _m_isReady; })) {
            return true;
        }
    }
    return false;
}

// Each writer or reader is deleted before its publisher or subscriber, and the topics go last,
// once no endpoint uses them.
template <typename Treq, typename Tresp>
DDSClient<Treq, Tresp>::~DDSClient() {
    if (_mp_request_writer != nullptr) detail::delete_writer(_mp_request_pub, _mp_request_writer);
    if (_mp_request_pub != nullptr) _participant->delete_publisher(_mp_request_pub);
    if (_mp_request_topic != nullptr) _participant->delete_topic(_mp_request_topic);
    if (_mp_response_reader != nullptr)
        detail::delete_reader(_mp_response_sub, _mp_response_reader);
    if (_mp_response_sub != nullptr) _participant->delete_subscriber(_mp_response_sub);
    if (_mp_response_topic != nullptr) _participant->delete_topic(_mp_response_topic);
}

template <typename Treq, typename Tresp>
void DDSClient<Treq, Tresp>::count_request_match(
    const eprosima::fastdds::dds::MatchedStatus& info) {
    // Runs on a Fast DDS thread. It updates the count under the readiness mutex, so init() and
    // call(), which wait on _ready_changed under the same mutex, see the count and the flag change
    // together.
    std::lock_guard<std::mutex> lock(_m_isReady_mutex);
    _request_matches.take(info);
    _m_requestMatched = static_cast<int>(_request_matches.current());
    check_ready();
}

template <typename Treq, typename Tresp>
void DDSClient<Treq, Tresp>::count_response_match(
    const eprosima::fastdds::dds::MatchedStatus& info) {
    std::lock_guard<std::mutex> lock(_m_isReady_mutex);
    _response_matches.take(info);
    _m_responseMatched = static_cast<int>(_response_matches.current());
    check_ready();
}

template <typename Treq, typename Tresp>
void DDSClient<Treq, Tresp>::check_ready() {
    // The client is ready only with exactly one match on each side. With no server, or with two
    // servers matched (count 2), it is not ready.
    const bool ready = _m_requestMatched == 1 && _m_responseMatched == 1;
    // _ready_since is set only on a false-to-true change, so later match events while the client
    // is already ready do not restart the settle wait in call().
    if (ready && !_m_isReady) _ready_since = std::chrono::steady_clock::now();
    _m_isReady = ready;
    _ready_changed.notify_all();
}

template <typename Treq, typename Tresp>
bool DDSClient<Treq, Tresp>::is_ready() {
    std::lock_guard<std::mutex> lock(_m_isReady_mutex);
    return _m_isReady;
}

// Returns null when the request is null, the client is uninitialized or not ready, readiness is
// lost while settling, no reply comes in time, or takes keep failing. _call_mutex lets only one
// call at a time take from the shared response reader.
template <typename Treq, typename Tresp>
typename DDSClient<Treq, Tresp>::ResponseTypePtr DDSClient<Treq, Tresp>::call(
    const RequestTypePtr& request) {
    using namespace eprosima::fastdds::dds;
    using Clock = std::chrono::steady_clock;
    std::lock_guard<std::mutex> call_lock(_call_mutex);
    if (!request || !_initialized) return ResponseTypePtr();
    {
        std::unique_lock<std::mutex> lock(_m_isReady_mutex);
        if (!_m_isReady) return ResponseTypePtr();
        lock.unlock();
        detail::probe_point(this, detail::ProbePoint::call_settling);
        lock.lock();
        // Time for the server to match our endpoints (CLIENT_READY_SETTLE_MS);
        // a server that goes meanwhile ends the call at once, before anything
        // is written, and readiness regained meanwhile starts the wait again.
        while (_m_isReady) {
            // Worked example with a settle time of 100 ms: readiness reached 30 ms before the call
            // leaves about 70 ms to wait, and a call made 120 ms after readiness breaks out at
            // once.
            const auto settled = _ready_since + std::chrono::milliseconds(CLIENT_READY_SETTLE_MS);
            if (Clock::now() >= settled) break;
            // A notify from check_ready() wakes this early. If readiness was lost, the loop ends.
            // If it was lost and regained, _ready_since is newer and the next pass recomputes
            // settled.
            _ready_changed.wait_until(lock, settled);
        }
        if (!_m_isReady) return ResponseTypePtr();
    }

    auto reply = boost::make_shared<ResponseType>();
    // The server copies this id into its reply (send_reply), and the loop below recognises the
    // reply by it.
    const int32_t id = static_cast<int32_t>(std::rand());
    request->request_id(id);
    // A failed write shows as a missing reply.
    _mp_request_writer->write(request.get());

    // CLIENT_CALL_LIMIT_MS bounds the whole call. Each wait is also capped by CLIENT_REPLY_WAIT_MS
    // and by the time left: with 40 ms left and a larger cap, one 40 ms wait is made.
    const auto deadline = Clock::now() + std::chrono::milliseconds(CLIENT_CALL_LIMIT_MS);
    SampleInfo info;
    uint32_t failures = 0;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return ResponseTypePtr();
        const uint32_t wait_ms =
            std::min<uint32_t>(CLIENT_REPLY_WAIT_MS, static_cast<uint32_t>(left));
        // A wait in which no unread sample arrives ends the call at once, so the overall deadline
        // decides only while other clients' replies keep arriving.
        if (!_mp_response_reader->wait_for_unread_message(detail::ms_duration(wait_ms)))
            return ResponseTypePtr();
        const ReturnCode_t rc = _mp_response_reader->take_next_sample(reply.get(), &info);
        if (rc != ReturnCode_t::RETCODE_OK) {
            // Only consecutive failures count. A successful take resets the count, so
            // TAKE_MAX_FAILURES failures in a row end the call.
            if (++failures >= TAKE_MAX_FAILURES) return ResponseTypePtr();
            continue;
        }
        failures = 0;
        // Replies to other clients of the service and late replies to earlier
        // calls are taken and dropped here.
        if (info.instance_state == ALIVE_INSTANCE_STATE && info.valid_data &&
            reply->request_id() == id) {
            return reply;
        }
    }
}

}  // namespace ddsinterface
