// Readers of the topics the applications write, on the DDS interface's
// subscriber (reliable, transient-local: what the SDK's writers offer).
#pragma once

#include "dds_subscriber.hpp"
#include "dds_types.hpp"

#include <fastdds/dds/domain/DomainParticipant.hpp>

#include <functional>
#include <memory>
#include <string>

namespace robot_bridge_sim {

template <class Ttop>
using Reader = std::unique_ptr<ddsinterface::DDSSubscriber<Ttop>>;

/// A reader of `topic` that hands every sample to `on_sample` on a Fast DDS
/// thread; null when the topic cannot be opened.
template <class Ttop>
Reader<Ttop> open_reader(eprosima::fastdds::dds::DomainParticipant* participant,
                         const std::string& topic, uint32_t config,
                         std::function<void(const typename Ttop::type&)> on_sample) {
    auto reader = std::make_unique<ddsinterface::DDSSubscriber<Ttop>>(topic, participant, config);
    if (!reader->is_initialized()) return nullptr;
    reader->set_incoming_msg_callback(
        [on_sample =
             std::move(on_sample)](typename ddsinterface::DDSSubscriber<Ttop>::MsgTypePtr m) {
            if (m) on_sample(*m);
        });
    return reader;
}

}  // namespace robot_bridge_sim
