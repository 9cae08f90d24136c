#include "dds_qos.hpp"

#include "detail/endpoint_common.hpp"

namespace ddsinterface {

using namespace eprosima::fastdds::dds;

namespace {

template <typename EndpointQos>
EndpointQos keep_last(EndpointQos qos, int32_t depth, int32_t max_samples, int32_t allocated,
                      bool big_msg) {
    qos.history().kind = KEEP_LAST_HISTORY_QOS;
    qos.history().depth = depth;
    qos.resource_limits().max_samples = max_samples;
    qos.resource_limits().allocated_samples = allocated;
    qos.endpoint().history_memory_policy = detail::memory_policy(big_msg);
    return qos;
}

template <typename EndpointQos>
EndpointQos reliable_transient_local(EndpointQos qos, bool big_msg) {
    qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
    qos.durability().kind = TRANSIENT_LOCAL_DURABILITY_QOS;
    qos.endpoint().history_memory_policy = detail::memory_policy(big_msg);
    return qos;
}

// A burst of up to BURST_HISTORY_DEPTH samples stays whole: on a writer
// until each matched reader has acknowledged it, on a reader until the
// subscriber has taken it. Past that depth the oldest sample goes, and a
// write never blocks. The writer's acknowledgement wait returns once every
// matched reader has acknowledged the burst, which a reader does when the
// writer's heartbeat asks (see publisher_writer_qos): the publisher's sweep
// relies on it. WAIT_ACK publishers need no such history: they wait for
// each sample's acknowledgement.
template <typename EndpointQos>
EndpointQos keep_burst(EndpointQos qos) {
    qos.history().kind = KEEP_LAST_HISTORY_QOS;
    qos.history().depth = BURST_HISTORY_DEPTH;
    qos.resource_limits().max_samples = BURST_HISTORY_DEPTH;
    qos.resource_limits().max_samples_per_instance = BURST_HISTORY_DEPTH;
    qos.resource_limits().allocated_samples = 100;
    return qos;
}

}  // namespace

DataWriterQos publisher_writer_qos(bool big_msg, bool burst) {
    DataWriterQos qos = reliable_transient_local(DATAWRITER_QOS_DEFAULT, big_msg);
    if (!burst) return qos;
    // A burst is acknowledged only when a heartbeat asks for it (one goes
    // along with the data only every send buffer's worth), and it stays in
    // the history until then; a datagram the reader dropped waits for it too.
    // Fast DDS stops the heartbeat once every reader has acknowledged.
    qos.reliable_writer_qos().times.heartbeatPeriod = detail::ms_duration(BURST_HEARTBEAT_MS);
    return keep_burst(qos);
}

DataReaderQos subscriber_reader_qos(bool big_msg, bool burst) {
    DataReaderQos qos = reliable_transient_local(DATAREADER_QOS_DEFAULT, big_msg);
    return burst ? keep_burst(qos) : qos;
}

DataWriterQos client_request_writer_qos(bool big_msg) {
    DataWriterQos qos = keep_last(DATAWRITER_QOS_DEFAULT, 2, 50, 50, big_msg);
    qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
    return qos;
}

DataReaderQos client_reply_reader_qos(bool big_msg) {
    return keep_last(DATAREADER_QOS_DEFAULT, 100, 100, 100, big_msg);
}

DataReaderQos server_request_reader_qos(bool big_msg) {
    return keep_last(DATAREADER_QOS_DEFAULT, 1000, 1500, 1000, big_msg);
}

DataWriterQos server_reply_writer_qos(bool big_msg) {
    DataWriterQos qos = keep_last(DATAWRITER_QOS_DEFAULT, 1000, 1500, 1000, big_msg);
    qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
    return qos;
}

}  // namespace ddsinterface
