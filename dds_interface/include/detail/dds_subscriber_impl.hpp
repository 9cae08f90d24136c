// Definitions of DDSSubscriber; included only where its instances are made.
#pragma once

#include <boost/make_shared.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/subscriber/qos/SubscriberQos.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include "dds_constants.hpp"
#include "dds_subscriber.hpp"
#include "dds_qos.hpp"
#include "detail/endpoint_common.hpp"

namespace ddsinterface {

template <typename Ttop>
void SubscriberListener<Ttop>::on_subscription_matched(
    eprosima::fastdds::dds::DataReader*,
    const eprosima::fastdds::dds::SubscriptionMatchedStatus& info) {
    if (subscriber != nullptr) subscriber->count_match(info);
}

template <typename Ttop>
void SubscriberListener<Ttop>::on_data_available(eprosima::fastdds::dds::DataReader*) {
    if (subscriber != nullptr) subscriber->deliver();
}

template <typename Ttop>
void DDSSubscriber<Ttop>::deliver() {
    // Nested notifications (a callback setting a callback or, where
    // in-process delivery is on again, publishing on its own topic) and those
    // of other threads land here while a delivery runs: their count makes the
    // deliverer take another pass.
    uint32_t accounted = 1;
    if (_pending.fetch_add(1) != 0) {
        detail::probe_point(this, detail::ProbePoint::delivery_left);
        return;
    }
    do {
        try {
            take_and_deliver();
        } catch (...) {
            // Out of memory for a sample: nothing may unwind into Fast DDS;
            // what is left in the reader waits for the next notification.
        }
        detail::probe_point(this, detail::ProbePoint::delivery_pass_done);
        accounted = _pending.fetch_sub(accounted) - accounted;
    } while (accounted != 0);
}

template <typename Ttop>
void DDSSubscriber<Ttop>::take_and_deliver() {
    using namespace eprosima::fastdds::dds;
    auto sample = boost::make_shared<MsgType>();
    SampleInfo info;
    uint32_t failures = 0;
    for (;;) {
        const auto callback = current_callback();
        if (!callback) return;  // samples wait in the reader for a callback
        const ReturnCode_t rc = _reader->take_next_sample(sample.get(), &info);
        if (rc == ReturnCode_t::RETCODE_NO_DATA) return;
        if (rc != ReturnCode_t::RETCODE_OK) {
            if (++failures >= TAKE_MAX_FAILURES) return;
            continue;
        }
        failures = 0;
        if (info.instance_state != ALIVE_INSTANCE_STATE || !info.valid_data) continue;
        try {
            (*callback)(sample);
        } catch (...) {
            // A throwing callback loses only its own sample.
        }
        // The handed-out object is never written again: callbacks keep handles.
        sample = boost::make_shared<MsgType>();
    }
}

template <typename Ttop>
DDSSubscriber<Ttop>::DDSSubscriber(const std::string& topic_name,
                                   eprosima::fastdds::dds::DomainParticipant* participant,
                                   uint32_t config)
    : _topic_name(topic_name), _config(config), _participant(participant), _type(new Ttop()) {
    _listener.subscriber = this;
    _initialized = init();
}

template <typename Ttop>
bool DDSSubscriber<Ttop>::init() {
    using namespace eprosima::fastdds::dds;
    if (_participant == nullptr) return false;
    _type.register_type(_participant);
    _topic = detail::create_topic(_participant, _topic_name, _type);
    if (_topic == nullptr) return false;
    _subscriber =
        _participant->create_subscriber(SUBSCRIBER_QOS_DEFAULT, nullptr, StatusMask::all());
    if (_subscriber == nullptr) return false;

    _reader = detail::create_reader(_subscriber, _topic,
                                    subscriber_reader_qos(_config & config_subscriber::BIG_MSG,
                                                          _config & config_subscriber::KEEP_BURST),
                                    &_listener);
    return _reader != nullptr;
}

template <typename Ttop>
DDSSubscriber<Ttop>::~DDSSubscriber() {
    if (_reader != nullptr) detail::delete_reader(_subscriber, _reader);
    if (_subscriber != nullptr) _participant->delete_subscriber(_subscriber);
    if (_topic != nullptr) _participant->delete_topic(_topic);
}

template <typename Ttop>
void DDSSubscriber<Ttop>::count_match(const eprosima::fastdds::dds::MatchedStatus& info) {
    std::lock_guard<std::mutex> lock(_num_publishers_mutex);
    _matches.take(info);
    _num_publishers = _matches.current();
}

template <typename Ttop>
bool DDSSubscriber<Ttop>::has_publishers() {
    std::lock_guard<std::mutex> lock(_num_publishers_mutex);
    return _num_publishers != 0;
}

template <typename Ttop>
void DDSSubscriber<Ttop>::set_incoming_msg_callback(IncomingMsgCallbackType callback) {
    CallbackPtr stored;
    if (callback) stored = boost::make_shared<const IncomingMsgCallbackType>(std::move(callback));
    {
        std::lock_guard<std::mutex> lock(_callback_mutex);
        _incoming_msg_callback.swap(stored);
    }
    stored.reset();  // the previous callback and what it binds go outside the lock
    if (_reader != nullptr && current_callback()) deliver();
}

template <typename Ttop>
typename DDSSubscriber<Ttop>::CallbackPtr DDSSubscriber<Ttop>::current_callback() {
    std::lock_guard<std::mutex> lock(_callback_mutex);
    return _incoming_msg_callback;
}

}  // namespace ddsinterface
