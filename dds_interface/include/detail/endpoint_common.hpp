// Pieces shared by the endpoint templates' definitions.
#pragma once

#include <atomic>
#include <cstdint>
#include <fastdds/dds/core/policy/QosPolicies.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastrtps/types/TypesBase.h>
#include <fastdds/rtps/common/Time_t.h>
#include <mutex>
#include <string>

namespace ddsinterface {
namespace detail {

using eprosima::fastrtps::types::ReturnCode_t;

/// Endpoints flagged BIG_MSG grow their sample buffers beyond the type's
/// maximum serialised size; the others keep them preallocated at that size.
inline eprosima::fastrtps::rtps::MemoryManagementPolicy_t memory_policy(bool big_msg) {
    return big_msg ? eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE
                   : eprosima::fastrtps::rtps::PREALLOCATED_MEMORY_MODE;
}

/// The endpoint's own topic, under the type support's registered name; null
/// when the participant refuses it (for example a name already in use).
inline eprosima::fastdds::dds::Topic* create_topic(
    eprosima::fastdds::dds::DomainParticipant* participant, const std::string& name,
    const eprosima::fastdds::dds::TypeSupport& type) {
    using namespace eprosima::fastdds::dds;
    return participant->create_topic(name, type.get_type_name(), TOPIC_QOS_DEFAULT, nullptr,
                                     StatusMask::all());
}

/// Fast DDS 2.9 takes a reader out of its participant's liveliness protocol
/// without a lock, while another thread may be adding or removing one: readers
/// are created and deleted one at a time in the process. Never held while a
/// listener or a wait runs.
inline std::mutex& reader_lifecycle_mutex() {
    static std::mutex mutex;
    return mutex;
}

/// Every sample travels over the participant's own transport. Fast DDS would
/// otherwise hand samples of bounded types between processes of one host
/// through shared memory, whose locks it waits for only a second and then
/// throws out of a write, or ends the process from its own threads: a peer
/// stopped for longer (a debugger, SIGSTOP, an overloaded host) while it
/// held one would take this process down with it.
template <class EndpointQos>
EndpointQos over_transport(EndpointQos qos) {
    qos.data_sharing().off();
    return qos;
}

inline eprosima::fastdds::dds::DataReader* create_reader(
    eprosima::fastdds::dds::Subscriber* subscriber, eprosima::fastdds::dds::Topic* topic,
    const eprosima::fastdds::dds::DataReaderQos& qos,
    eprosima::fastdds::dds::DataReaderListener* listener) {
    std::lock_guard<std::mutex> lock(reader_lifecycle_mutex());
    return subscriber->create_datareader(topic, over_transport(qos), listener,
                                         eprosima::fastdds::dds::StatusMask::all());
}

inline void delete_reader(eprosima::fastdds::dds::Subscriber* subscriber,
                          eprosima::fastdds::dds::DataReader* reader) {
    std::lock_guard<std::mutex> lock(reader_lifecycle_mutex());
    subscriber->delete_datareader(reader);
}

inline eprosima::fastdds::dds::DataWriter* create_writer(
    eprosima::fastdds::dds::Publisher* publisher, eprosima::fastdds::dds::Topic* topic,
    const eprosima::fastdds::dds::DataWriterQos& qos,
    eprosima::fastdds::dds::DataWriterListener* listener,
    const eprosima::fastdds::dds::StatusMask& mask = eprosima::fastdds::dds::StatusMask::all()) {
    return publisher->create_datawriter(topic, over_transport(qos), listener, mask);
}

/// Every writer goes this way. Fast DDS 2.9 hands each sample of the history
/// back to its pool while it deletes the writer, which numbers it 0 while it
/// is still listed; a periodic heartbeat in between (a reliable reader has
/// not acknowledged two or more samples) then walks the gaps up to that
/// number under the writer's lock, about 2^64 of them, and the deletion waits
/// for it for good. Emptied first, the history has nothing left to hand back;
/// the writer's samples go with it either way. Nothing may write meanwhile.
inline void delete_writer(eprosima::fastdds::dds::Publisher* publisher,
                          eprosima::fastdds::dds::DataWriter* writer) {
    size_t removed = 0;
    writer->clear_history(&removed);
    publisher->delete_datawriter(writer);
}

/// Points of an endpoint where a test can hold a thread to interleave it with
/// another; no probe is installed outside tests.
enum class ProbePoint {
    delivery_left,       // a notification found a delivery running and left it its work
    delivery_pass_done,  // the deliverer emptied the reader, before it recounts
    call_settling,       // a call found its client ready, before the settle wait
    publisher_deciding,  // a clear holds the publish lock, before it decides what was asked for
    publisher_clearing,  // a clear decided to remove the history, before it does
    publisher_written,   // a publish wrote its sample, before the acknowledgement wait
    publisher_counted,   // a match or unmatch was counted and its clears settled or left
};
using Probe = void (*)(const void* endpoint, ProbePoint point);
inline std::atomic<Probe> probe{nullptr};
inline void probe_point(const void* endpoint, ProbePoint point) {
    if (Probe p = probe.load(std::memory_order_acquire)) p(endpoint, point);
}

inline eprosima::fastrtps::Duration_t ms_duration(uint32_t ms) {
    return eprosima::fastrtps::Duration_t(static_cast<int32_t>(ms / 1000), (ms % 1000) * 1000000u);
}

}  // namespace detail
}  // namespace ddsinterface
