// Typed reader of one topic, handing every sample to one callback.
#pragma once

#include <atomic>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <fastdds/dds/domain/DomainParticipant.hpp>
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

namespace config_subscriber {
const uint32_t DEFAULT = 0;
/// Samples larger than the type's maximum serialised size can be received.
const uint32_t BIG_MSG = 1;
/// A burst of samples is kept until acknowledged instead of collapsing to the
/// latest one; peers cannot tell the difference.
const uint32_t KEEP_BURST = 4;
}  // namespace config_subscriber

class DDSSubscriberBase {
  public:
    DDSSubscriberBase() = default;
    virtual ~DDSSubscriberBase() = default;
};
typedef boost::shared_ptr<DDSSubscriberBase> DDSSubscriberBasePtr;

template <typename Ttop>
class DDSSubscriber;

template <typename Ttop>
class SubscriberListener : public eprosima::fastdds::dds::DataReaderListener {
  public:
    typedef boost::shared_ptr<typename Ttop::type> MsgTypePtr;

    SubscriberListener() = default;
    ~SubscriberListener() override = default;

  private:
    friend class DDSSubscriber<Ttop>;
    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;
    void on_subscription_matched(
        eprosima::fastdds::dds::DataReader* reader,
        const eprosima::fastdds::dds::SubscriptionMatchedStatus& info) override;

    DDSSubscriber<Ttop>* subscriber = nullptr;
};

template <typename Ttop>
class DDSSubscriber : public DDSSubscriberBase {
  public:
    typedef typename Ttop::type MsgType;
    typedef boost::shared_ptr<MsgType> MsgTypePtr;
    typedef boost::function<void(MsgTypePtr)> IncomingMsgCallbackType;

    DDSSubscriber(const std::string& topic_name,
                  eprosima::fastdds::dds::DomainParticipant* participant, uint32_t config);
    ~DDSSubscriber() override;
    DDSSubscriber(const DDSSubscriber&) = delete;
    DDSSubscriber& operator=(const DDSSubscriber&) = delete;

    bool is_initialized() const { return _initialized; }
    /// True while at least one writer is matched.
    bool has_publishers();
    /// Replaces the callback that receives every alive sample, one at a time,
    /// on the thread that reports the data; safe while samples arrive. While no
    /// callback is set, samples wait in the reader (which keeps the latest
    /// only); a callback being set is first handed what waits there, on the
    /// calling thread, so a writer's held status is not lost to the gap between
    /// creating the subscriber and setting its callback.
    void set_incoming_msg_callback(IncomingMsgCallbackType callback);

  private:
    friend class SubscriberListener<Ttop>;
    typedef boost::shared_ptr<const IncomingMsgCallbackType> CallbackPtr;

    bool init();
    void count_match(const eprosima::fastdds::dds::MatchedStatus& info);
    CallbackPtr current_callback();
    /// Takes the reader's samples and hands them to the callback. Every
    /// notification adds to _pending; the one that raises it from 0 delivers
    /// until it has accounted for all of them, the others just leave their
    /// count to it. So callbacks never overlap, nobody waits on a callback, and
    /// a notification that arrives while a pass ends still gets its pass.
    void deliver();
    void take_and_deliver();

    bool _initialized = false;
    std::string _topic_name;
    uint32_t _config;
    uint32_t _num_publishers = 0;
    detail::MatchTotals _matches;  // under _num_publishers_mutex
    eprosima::fastdds::dds::DomainParticipant* _participant;
    eprosima::fastdds::dds::TypeSupport _type;
    eprosima::fastdds::dds::Subscriber* _subscriber = nullptr;
    eprosima::fastdds::dds::Topic* _topic = nullptr;
    eprosima::fastdds::dds::DataReader* _reader = nullptr;
    SubscriberListener<Ttop> _listener;
    // Swapped whole under _callback_mutex and called outside it, so a callback
    // may be replaced while the previous one is still running.
    CallbackPtr _incoming_msg_callback;
    std::mutex _callback_mutex;
    std::atomic<uint32_t> _pending{0};
    std::mutex _num_publishers_mutex;
};

#define TOVI_DDS_EXTERN_SUBSCRIBER(T)            \
    extern template class SubscriberListener<T>; \
    extern template class DDSSubscriber<T>;
TOVI_DDS_MESSAGE_TYPES(TOVI_DDS_EXTERN_SUBSCRIBER)
#undef TOVI_DDS_EXTERN_SUBSCRIBER

}  // namespace ddsinterface
