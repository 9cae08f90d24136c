// Request/reply server: answers requests of S + "_req" on S + "_resp", either
// through a handler on a worker thread or by polling.
#pragma once

#include <atomic>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "templates_defs.hpp"

namespace ddsinterface {

namespace config_server {
const uint32_t DEFAULT = 0;
/// Request reader and reply writer handle samples beyond the types' maximum size.
const uint32_t BIG_MSG = 1;
/// Each reply waits up to 1 s for acknowledgements; a timeout is a failed reply.
const uint32_t WAIT_ACK = 2;
/// Requests are held for get_pending_request/respond_sync_service instead of
/// being handed to a worker thread.
const uint32_t SYNC_SERVER = 4;
}  // namespace config_server

class DDSServerBase {
  public:
    virtual ~DDSServerBase() = default;
};
typedef boost::shared_ptr<DDSServerBase> DDSServerBasePtr;

template <typename Treq, typename Tresp>
class DDSServer;

template <typename Treq, typename Tresp>
class ServerRequestListener : public eprosima::fastdds::dds::DataReaderListener {
  public:
    typedef boost::shared_ptr<typename Treq::type> RequestTypePtr;
    typedef boost::shared_ptr<typename Tresp::type> ResponseTypePtr;

    struct RequestTimeStruct {
        RequestTypePtr request;
        std::chrono::system_clock::time_point time_point;
        bool getted;
    };

    /// Starts the thread of the server's mode (worker or collector).
    explicit ServerRequestListener(DDSServer<Treq, Tresp>* server);
    ~ServerRequestListener() override;

    RequestTypePtr get_pending_request();
    bool respond_sync_service(const RequestTypePtr& request, const ResponseTypePtr& response);

    /// Ends the server's thread and waits for it.
    void stop();

  private:
    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;
    void take_requests(eprosima::fastdds::dds::DataReader* reader);
    void async_services_thread_func();
    void forgotten_requests_collector();

    DDSServer<Treq, Tresp>* _server;
    std::unique_ptr<std::thread> _async_services_thread;
    std::unique_ptr<std::thread> _forgotten_requests_collector_thread;
    std::mutex _requests_mutex;
    std::condition_variable _stop_cv;
    bool _stop = false;
    std::deque<RequestTypePtr> _requests;
    std::deque<RequestTimeStruct> _pending_requests;
};

template <typename Treq, typename Tresp>
class DDSServer : public DDSServerBase {
  public:
    typedef typename Treq::type RequestType;
    typedef typename Tresp::type ResponseType;
    typedef boost::shared_ptr<RequestType> RequestTypePtr;
    typedef boost::shared_ptr<ResponseType> ResponseTypePtr;
    typedef boost::function<ResponseTypePtr(RequestTypePtr)> IncomingRequestCallbackType;

    DDSServer(const std::string& service_name,
              eprosima::fastdds::dds::DomainParticipant* participant, uint32_t config);
    ~DDSServer() override;
    DDSServer(const DDSServer&) = delete;
    DDSServer& operator=(const DDSServer&) = delete;

    bool is_initialized() const { return _initialized; }
    /// Asynchronous mode: the handler that turns each request into its reply,
    /// called on the server's worker thread. Requests that arrive while no
    /// handler is set are dropped.
    void set_incoming_request_callback(IncomingRequestCallbackType callback);
    /// Polled mode: the oldest request not handed out yet, or an empty pointer.
    RequestTypePtr get_pending_request();
    /// Polled mode: answers a pending request (its request_id is copied into
    /// the reply); false when it is not pending or the reply failed.
    bool respond_sync_service(const RequestTypePtr& request, const ResponseTypePtr& response);

    /// Replies whose write or acknowledgement wait failed.
    uint32_t fails_count() const { return _fails_cnt.load(); }

  private:
    friend class ServerRequestListener<Treq, Tresp>;
    typedef boost::shared_ptr<const IncomingRequestCallbackType> CallbackPtr;

    bool init();
    bool has_callback();
    CallbackPtr current_callback();
    /// Writes the reply (and waits for acknowledgements with WAIT_ACK),
    /// counting a failure.
    bool send_reply(const RequestTypePtr& request, const ResponseTypePtr& response);

    bool _initialized = false;
    std::string _service_name;
    uint32_t _config;
    std::atomic<uint32_t> _fails_cnt{0};
    eprosima::fastdds::dds::DomainParticipant* _participant;
    eprosima::fastdds::dds::TypeSupport _typeRequest;
    eprosima::fastdds::dds::TypeSupport _typeResponse;
    eprosima::fastdds::dds::Publisher* _mp_response_pub = nullptr;
    eprosima::fastdds::dds::DataWriter* _mp_response_writer = nullptr;
    eprosima::fastdds::dds::Topic* _mp_response_topic = nullptr;
    eprosima::fastdds::dds::Subscriber* _mp_request_sub = nullptr;
    eprosima::fastdds::dds::DataReader* _mp_request_reader = nullptr;
    eprosima::fastdds::dds::Topic* _mp_request_topic = nullptr;
    std::mutex _callback_mutex;
    CallbackPtr _incoming_request_callback;
    ServerRequestListener<Treq, Tresp> _req_listener;
};

#define TOVI_DDS_EXTERN_SERVER(Q, R)                   \
    extern template class ServerRequestListener<Q, R>; \
    extern template class DDSServer<Q, R>;
TOVI_DDS_SERVICE_TYPES(TOVI_DDS_EXTERN_SERVER)
#undef TOVI_DDS_EXTERN_SERVER

}  // namespace ddsinterface
