// A writer on Fast DDS's RTPS layer. It sends what the DDS layer refuses on a
// topic without a key: changes that dispose or unregister the instance, as
// other implementations send when a writer goes, or a bridge that misbehaves.
//
// On the wire such a change is a DATA submessage without payload whose inline
// QoS carries the status. Fast DDS writes the status only for a writer of a
// keyed topic, so this writer writes as one (the key hash it adds is that of
// the only instance, all zeros), under the entity id of a writer without key,
// from which readers learn the topic's kind: what they receive is what a peer
// of another make sends for a topic without key.
#pragma once

#include <fastdds/rtps/RTPSDomain.h>
#include <fastdds/rtps/attributes/HistoryAttributes.h>
#include <fastdds/rtps/attributes/RTPSParticipantAttributes.h>
#include <fastdds/rtps/attributes/WriterAttributes.h>
#include <fastdds/rtps/history/IPayloadPool.h>
#include <fastdds/rtps/history/WriterHistory.h>
#include <fastdds/rtps/participant/RTPSParticipant.h>
#include <fastdds/rtps/writer/RTPSWriter.h>
#include <fastdds/rtps/writer/WriterListener.h>
#include <fastrtps/attributes/TopicAttributes.h>
#include <fastrtps/qos/WriterQos.h>
#include <atomic>
#include <memory>
#include <string>

#include "dds_qos.hpp"

namespace tovi_test {

template <typename Ttop>
class RtpsWriter {
  public:
    RtpsWriter(uint32_t domain, const std::string& topic, bool reliable) {
        using namespace eprosima::fastrtps;
        using namespace eprosima::fastrtps::rtps;
        RTPSParticipantAttributes pattr;
        pattr.setName("rtps_writer");
        ddsinterface::participant_factory();  // no delivery in process, as for every participant
        participant_ = RTPSDomain::createParticipant(domain, pattr);
        if (participant_ == nullptr) return;
        history_ = std::make_unique<WriterHistory>(
            HistoryAttributes(PREALLOCATED_WITH_REALLOC_MEMORY_MODE, 1024, 10, 20));
        WriterAttributes wattr;
        wattr.endpoint.topicKind = WITH_KEY;  // what it sends: see above
        wattr.endpoint.reliabilityKind = reliable ? RELIABLE : BEST_EFFORT;
        wattr.endpoint.durabilityKind = reliable ? TRANSIENT_LOCAL : VOLATILE;
        const EntityId_t no_key_writer(0x00000103);  // entity kind 0x03: user writer, no key
        writer_ = RTPSDomain::createRTPSWriter(participant_, no_key_writer, wattr, pool_,
                                               history_.get(), &listener_);
        if (writer_ == nullptr) return;
        TopicAttributes tattr(topic.c_str(), type_.getName(), NO_KEY);
        tattr.auto_fill_type_object = false;
        tattr.auto_fill_type_information = false;
        WriterQos wqos;
        wqos.m_reliability.kind = reliable ? RELIABLE_RELIABILITY_QOS : BEST_EFFORT_RELIABILITY_QOS;
        wqos.m_durability.kind =
            reliable ? TRANSIENT_LOCAL_DURABILITY_QOS : VOLATILE_DURABILITY_QOS;
        registered_ = participant_->registerWriter(writer_, tattr, wqos);
    }
    ~RtpsWriter() {
        using eprosima::fastrtps::rtps::RTPSDomain;
        if (writer_ != nullptr) RTPSDomain::removeRTPSWriter(writer_);
        if (participant_ != nullptr) RTPSDomain::removeRTPSParticipant(participant_);
    }
    RtpsWriter(const RtpsWriter&) = delete;
    RtpsWriter& operator=(const RtpsWriter&) = delete;

    bool ok() const { return registered_; }

    /// Readers this writer has matched now: a reader that is not transient
    /// local gets only what is written after it was matched here, which may
    /// be later than the reader matched this writer.
    int matched() const { return listener_.matched; }

    bool write(typename Ttop::type& sample) {
        using namespace eprosima::fastrtps::rtps;
        CacheChange_t* change =
            writer_->new_change([&] { return type_.getSerializedSizeProvider(&sample)(); }, ALIVE);
        if (change == nullptr) return false;
        if (!type_.serialize(&sample, &change->serializedPayload)) {
            writer_->release_change(change);
            return false;
        }
        return history_->add_change(change);
    }
    /// A change of the only instance of a topic without key that is not alive.
    bool write_not_alive(eprosima::fastrtps::rtps::ChangeKind_t kind) {
        using namespace eprosima::fastrtps::rtps;
        CacheChange_t* change =
            writer_->new_change([] { return 0u; }, kind, c_InstanceHandle_Unknown);
        return change != nullptr && history_->add_change(change);
    }

  private:
    /// Payloads on the heap, as large as each change needs.
    struct HeapPayloadPool : eprosima::fastrtps::rtps::IPayloadPool {
        bool get_payload(uint32_t size, eprosima::fastrtps::rtps::CacheChange_t& change) override {
            change.serializedPayload.reserve(size);
            change.payload_owner(this);
            return true;
        }
        // Only readers take payloads made by another pool.
        bool get_payload(eprosima::fastrtps::rtps::SerializedPayload_t&,
                         eprosima::fastrtps::rtps::IPayloadPool*&,
                         eprosima::fastrtps::rtps::CacheChange_t&) override {
            return false;
        }
        bool release_payload(eprosima::fastrtps::rtps::CacheChange_t& change) override {
            change.serializedPayload.empty();
            change.payload_owner(nullptr);
            return true;
        }
    };
    struct Listener : eprosima::fastrtps::rtps::WriterListener {
        void onWriterMatched(eprosima::fastrtps::rtps::RTPSWriter*,
                             eprosima::fastrtps::rtps::MatchingInfo& info) override {
            matched += info.status == eprosima::fastrtps::rtps::MATCHED_MATCHING ? 1 : -1;
        }
        std::atomic<int> matched{0};
    };
    Ttop type_;
    Listener listener_;
    std::shared_ptr<HeapPayloadPool> pool_ = std::make_shared<HeapPayloadPool>();
    eprosima::fastrtps::rtps::RTPSParticipant* participant_ = nullptr;
    std::unique_ptr<eprosima::fastrtps::rtps::WriterHistory> history_;
    eprosima::fastrtps::rtps::RTPSWriter* writer_ = nullptr;
    bool registered_ = false;
};

}  // namespace tovi_test
