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
    if (writer.empty() || reader.empty()) {
        return (writer.empty() || has_empty(writer)) && (reader.empty() || has_empty(reader));
    }
    for (const std::string& w : writer) {
        for (const std::string& r : reader) {
            if (eprosima::fastrtps::rtps::StringMatching::matchString(w.c_str(), r.c_str())) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

WriterOffer::WriterOffer(std::string type, bool with_key, const dds::DataWriterQos& writer,
                         const dds::PublisherQos& publisher)
    : type_name(std::move(type)),
      keyed(with_key),
      reliability(writer.reliability().kind),
      durability(writer.durability().kind),
      ownership(writer.ownership().kind),
      deadline(writer.deadline().period),
      positive_acks_off(writer.reliable_writer_qos().disable_positive_acks.enabled),
      liveliness(writer.liveliness().kind),
      lease(writer.liveliness().lease_duration),
      partitions(names_of(publisher.partition())) {}

ReaderTerms::ReaderTerms(const eprosima::fastrtps::rtps::ReaderProxyData& reader)
    : type_name(reader.typeName().to_string()),
      keyed(reader.topicKind() == eprosima::fastrtps::rtps::WITH_KEY),
      force_type_validation(reader.m_qos.type_consistency.m_force_type_validation),
      reliability(reader.m_qos.m_reliability.kind),
      durability(reader.m_qos.m_durability.kind),
      ownership(reader.m_qos.m_ownership.kind),
      deadline(reader.m_qos.m_deadline.period),
      positive_acks_off(reader.m_qos.m_disablePositiveACKs.enabled),
      liveliness(reader.m_qos.m_liveliness.kind),
      lease(reader.m_qos.m_liveliness.lease_duration),
      partitions(names_of(reader.m_qos.m_partition)) {}

bool can_match(const WriterOffer& w, const ReaderTerms& r) {
    return w.type_name == r.type_name && !r.force_type_validation && w.keyed == r.keyed &&
           !(w.reliability == dds::BEST_EFFORT_RELIABILITY_QOS &&
             r.reliability == dds::RELIABLE_RELIABILITY_QOS) &&
           w.durability >= r.durability && w.ownership == r.ownership &&
           !(w.deadline > r.deadline) && !(!w.positive_acks_off && r.positive_acks_off) &&
           !(w.lease > r.lease) && w.liveliness >= r.liveliness &&
           partitions_meet(w.partitions, r.partitions);
}

}  // namespace robot_bridge_sim
