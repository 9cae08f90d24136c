// Request/reply client: sends a request on S + "_req" and waits for the reply
// with the same request_id on S + "_resp".
#pragma once

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <mutex>
#include <string>

#include "detail/match_totals.hpp"
#include "templates_defs.hpp"

namespace ddsinterface {

namespace config_client {
const uint32_t DEFAULT = 0;
/// Request writer and reply reader handle samples beyond the types' maximum size.
const uint32_t BIG_MSG = 1;
/// Declared for symmetry with the other endpoints; the client does not read it.
const uint32_t WAIT_ACK = 2;
}  // namespace config_client

class DDSClientBase {
  public:
    virtual ~DDSClientBase() = default;
};
typedef boost::shared_ptr<DDSClientBase> DDSClientBasePtr;

template <typename Treq, typename Tresp>
class DDSClient;

template <typename Treq, typename Tresp>
class ClientRequestListener : public eprosima::fastdds::dds::DataWriterListener {
  private:
    friend class DDSClient<Treq, Tresp>;
    void on_publication_matched(
        eprosima::fastdds::dds::DataWriter* writer,
        const eprosima::fastdds::dds::PublicationMatchedStatus& info) override;

    DDSClient<Treq, Tresp>* client = nullptr;
};

template <typename Treq, typename Tresp>
class ClientResponseListener : public eprosima::fastdds::dds::DataReaderListener {
  private:
    friend class DDSClient<Treq, Tresp>;
    void on_subscription_matched(
        eprosima::fastdds::dds::DataReader* reader,
        const eprosima::fastdds::dds::SubscriptionMatchedStatus& info) override;

    DDSClient<Treq, Tresp>* client = nullptr;
};

template <typename Treq, typename Tresp>
class DDSClient : public DDSClientBase {
  public:
    typedef typename Treq::type RequestType;
    typedef typename Tresp::type ResponseType;
    typedef boost::shared_ptr<RequestType> RequestTypePtr;
    typedef boost::shared_ptr<ResponseType> ResponseTypePtr;

    /// Sets the client up and waits up to timeout_ms for exactly one server.
    DDSClient(const std::string& service_name,
              eprosima::fastdds::dds::DomainParticipant* participant, uint32_t config,
              uint32_t timeout_ms);
    ~DDSClient() override;
    DDSClient(const DDSClient&) = delete;
    DDSClient& operator=(const DDSClient&) = delete;

    bool is_initialized() const { return _initialized; }
    /// True while exactly one server is matched on both topics.
    bool is_ready();
    /// Stamps the request with a fresh request_id, sends it once and returns
    /// the reply carrying that id, or an empty pointer when the client is not
    /// ready or no such reply came: each reply sample is awaited up to
    /// CLIENT_REPLY_WAIT_MS, the whole call at most CLIENT_CALL_LIMIT_MS, and
    /// a client that has just become ready first waits out
    /// CLIENT_READY_SETTLE_MS (a call whose server goes meanwhile returns
    /// empty at once, without writing).
    ResponseTypePtr call(const RequestTypePtr& request);

  private:
    friend class ClientRequestListener<Treq, Tresp>;
    friend class ClientResponseListener<Treq, Tresp>;

    bool init();
    /// Recomputes _m_isReady; call with _m_isReady_mutex held.
    void check_ready();
    void count_request_match(const eprosima::fastdds::dds::MatchedStatus& info);
    void count_response_match(const eprosima::fastdds::dds::MatchedStatus& info);

    bool _initialized = false;
    std::string _service_name;
    uint32_t _config;
    uint32_t _timeout_ms;
    bool _m_isReady = false;
    int _m_requestMatched = 0;
    int _m_responseMatched = 0;
    // What Fast DDS has reported of the matches; under the readiness mutex.
    detail::MatchTotals _request_matches;
    detail::MatchTotals _response_matches;
    std::chrono::steady_clock::time_point _ready_since;
    eprosima::fastdds::dds::DomainParticipant* _participant;
    eprosima::fastdds::dds::TypeSupport _typeRequest;
    eprosima::fastdds::dds::TypeSupport _typeResponse;
    eprosima::fastdds::dds::Publisher* _mp_request_pub = nullptr;
    eprosima::fastdds::dds::DataWriter* _mp_request_writer = nullptr;
    eprosima::fastdds::dds::Topic* _mp_request_topic = nullptr;
    eprosima::fastdds::dds::Subscriber* _mp_response_sub = nullptr;
    eprosima::fastdds::dds::DataReader* _mp_response_reader = nullptr;
    eprosima::fastdds::dds::Topic* _mp_response_topic = nullptr;
    // Guards the match counts, the readiness flag and _ready_since; never held
    // while a call waits for a reply, so Fast DDS's discovery thread is never
    // held up by a call.
    std::mutex _m_isReady_mutex;
    std::condition_variable _ready_changed;
    // Held for a whole call: calls on one client are serialised.
    std::mutex _call_mutex;
    ClientRequestListener<Treq, Tresp> _req_listener;
    ClientResponseListener<Treq, Tresp> _resp_listener;
};

#define TOVI_DDS_EXTERN_CLIENT(Q, R)                    \
    extern template class ClientRequestListener<Q, R>;  \
    extern template class ClientResponseListener<Q, R>; \
    extern template class DDSClient<Q, R>;
TOVI_DDS_SERVICE_TYPES(TOVI_DDS_EXTERN_CLIENT)
#undef TOVI_DDS_EXTERN_CLIENT

}  // namespace ddsinterface
