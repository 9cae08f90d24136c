// The QoS of the robot side's topics: its own choices, not the SDK's, so that
// a QoS mistake in the SDK's endpoints shows up as a failed exchange.
#pragma once

#include "dds_plain.hpp"

namespace robot_bridge_sim {

/// Topics the robot side writes: reliable and transient-local (what the SDK's
/// readers ask for), the last sample kept for late readers.
inline ddsplain::EndpointQos robot_writer_qos() {
    return {};
}

/// Large or bursty samples (frames, scans, sensors): a short heartbeat, so
/// that a datagram lost to a full socket buffer is repaired at once.
inline ddsplain::EndpointQos robot_stream_qos() {
    ddsplain::EndpointQos q;
    q.heartbeat_ms = 10;
    return q;
}

/// Topics the applications write: the SDK's writers are reliable and
/// transient-local; a reader asks for no more than that.
inline ddsplain::EndpointQos robot_reader_qos() {
    ddsplain::EndpointQos q;
    q.depth = 100;
    return q;
}

}  // namespace robot_bridge_sim
