// Whether a reader that discovery reports can match a writer of ours, by the
// rules Fast DDS 2.9 matches a local writer with a remote reader.
#pragma once

#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/publisher/qos/PublisherQos.hpp>
#include <fastdds/rtps/builtin/data/ReaderProxyData.h>

#include <string>
#include <vector>

namespace robot_bridge_sim {

/// What an endpoint offers (a writer) or asks for (a reader), of what Fast DDS
/// matches the two by.
struct MatchTerms {
    std::string type_name;
    bool keyed = false;
    bool force_type_validation = false;  // a reader's only
    eprosima::fastdds::dds::ReliabilityQosPolicyKind reliability =
        eprosima::fastdds::dds::BEST_EFFORT_RELIABILITY_QOS;
    eprosima::fastdds::dds::DurabilityQosPolicyKind durability =
        eprosima::fastdds::dds::VOLATILE_DURABILITY_QOS;
    eprosima::fastdds::dds::OwnershipQosPolicyKind ownership =
        eprosima::fastdds::dds::SHARED_OWNERSHIP_QOS;
    eprosima::fastrtps::Duration_t deadline;
    bool positive_acks_off = false;
    eprosima::fastdds::dds::LivelinessQosPolicyKind liveliness =
        eprosima::fastdds::dds::AUTOMATIC_LIVELINESS_QOS;
    eprosima::fastrtps::Duration_t lease;
    std::vector<std::string> partitions;
};

/// A writer's terms. `type_name` and `keyed` are those of its topic's type:
/// our types carry no type object, so Fast DDS compares types by name.
MatchTerms writer_terms(std::string type_name, bool keyed,
                        const eprosima::fastdds::dds::DataWriterQos& writer,
                        const eprosima::fastdds::dds::PublisherQos& publisher);

/// A remote reader's terms, as discovery tells them.
MatchTerms reader_terms(const eprosima::fastrtps::rtps::ReaderProxyData& reader);

/// Whether Fast DDS matches the two: the same type and key kind, QoS the
/// writer satisfies, and a partition in common.
bool can_match(const MatchTerms& writer, const MatchTerms& reader);

}  // namespace robot_bridge_sim
