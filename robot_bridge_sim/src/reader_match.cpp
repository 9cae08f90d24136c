/*
 * Reduces a local writer's QoS and a remote reader's discovered QoS to the same MatchTerms shape
 * and then compares the two. writer_terms and reader_terms both pass their policies through
 * terms_of, so each policy is read the same way on either side; reader_terms also records the
 * reader's force_type_validation. can_match then needs the same type name and key kind, every QoS
 * the reader asks for met by the writer, and a shared partition from partitions_meet.
 */
#include "reader_match.hpp"

#include <fastrtps/utils/StringMatching.h>

#include <algorithm>

namespace robot_bridge_sim {

namespace dds = eprosima::fastdds::dds;

namespace {

std::vector<std::string> names_of(const dds::PartitionQosPolicy& partition) {
    std::vector<std::string> names;
    for (const dds::Partition_t& p : partition) names.emplace_back(p.name());
    return names;
}

bool has_empty(const std::vector<std::string>& partitions) {
    return std::any_of(partitions.begin(), partitions.end(),
                       [](const std::string& p) { return p.empty(); });
}

// No partition is the default partition, "", and a name may be a pattern on
// either side.
bool partitions_meet(const std::vector<std::string>& writer,
                     const std::vector<std::string>& reader) {
    // An endpoint that lists no partition is in the default partition "", so both sides must be in
    // it: writer {} with reader {"", "a"} meets, writer {} with reader {"a"} does not.
    if (writer.empty() || reader.empty()) {
        return (writer.empty() || has_empty(writer)) && (reader.empty() || has_empty(reader));
    }
    for (const std::string& w : writer) {
        for (const std::string& r : reader) {
            // Every writer name is tried against every reader name, and the first pair that
            // matches is enough.
            if (eprosima::fastrtps::rtps::StringMatching::matchString(w.c_str(), r.c_str())) {
                return true;
            }
        }
    }
    return false;
}

// The policies are the same types on both sides.
MatchTerms terms_of(std::string type_name, bool keyed, const dds::ReliabilityQosPolicy& reliability,
                    const dds::DurabilityQosPolicy& durability,
                    const dds::OwnershipQosPolicy& ownership,
                    const dds::DeadlineQosPolicy& deadline,
                    const dds::LivelinessQosPolicy& liveliness,
                    const dds::DisablePositiveACKsQosPolicy& positive_acks,
                    const dds::PartitionQosPolicy& partition) {
    MatchTerms t;
    t.type_name = std::move(type_name);
    t.keyed = keyed;
    t.reliability = reliability.kind;
    t.durability = durability.kind;
    t.ownership = ownership.kind;
    t.deadline = deadline.period;
    // `enabled` of the disabling policy being true means positive acks are off.
    t.positive_acks_off = positive_acks.enabled;
    t.liveliness = liveliness.kind;
    t.lease = liveliness.lease_duration;
    t.partitions = names_of(partition);
    return t;
}

}  // namespace

MatchTerms writer_terms(std::string type_name, bool keyed, const dds::DataWriterQos& writer,
                        const dds::PublisherQos& publisher) {
    return terms_of(std::move(type_name), keyed, writer.reliability(), writer.durability(),
                    writer.ownership(), writer.deadline(), writer.liveliness(),
                    writer.reliable_writer_qos().disable_positive_acks, publisher.partition());
}

MatchTerms reader_terms(const eprosima::fastrtps::rtps::ReaderProxyData& reader) {
    const auto& qos = reader.m_qos;
    MatchTerms t = terms_of(reader.typeName().to_string(),
                            reader.topicKind() == eprosima::fastrtps::rtps::WITH_KEY,
                            qos.m_reliability, qos.m_durability, qos.m_ownership, qos.m_deadline,
                            qos.m_liveliness, qos.m_disablePositiveACKs, qos.m_partition);
    // Only the reader side sets this, and can_match refuses any reader that sets it.
    t.force_type_validation = qos.type_consistency.m_force_type_validation;
    return t;
}

bool can_match(const MatchTerms& w, const MatchTerms& r) {
    // Durability and liveliness are compared as enum order, so the writer's kind must rank at
    // least as high as the reader's. The writer's deadline and lease may not be longer than the
    // reader's, a reliable reader needs a reliable writer, and a reader with positive acks off
    // needs a writer with them off too.
    return w.type_name == r.type_name && !r.force_type_validation && w.keyed == r.keyed &&
           !(w.reliability == dds::BEST_EFFORT_RELIABILITY_QOS &&
             r.reliability == dds::RELIABLE_RELIABILITY_QOS) &&
           w.durability >= r.durability && w.ownership == r.ownership &&
           !(w.deadline > r.deadline) && !(!w.positive_acks_off && r.positive_acks_off) &&
           !(w.lease > r.lease) && w.liveliness >= r.liveliness &&
           partitions_meet(w.partitions, r.partitions);
}

}  // namespace robot_bridge_sim
