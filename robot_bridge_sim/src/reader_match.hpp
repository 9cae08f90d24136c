// Whether a reader that discovery reports can match a writer of ours, by the
// rules Fast DDS 2.9 matches a local writer with a remote reader.
#pragma once

#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/publisher/qos/PublisherQos.hpp>
#include <fastdds/rtps/builtin/data/ReaderProxyData.h>

#include <string>
#include <vector>

namespace robot_bridge_sim {

/// What a writer offers the readers of its topic.
struct WriterOffer {
    /// `type_name` and `keyed` are those of the topic's type. Our types carry
    /// no type object, so Fast DDS compares types by name.
    WriterOffer(std::string type_name, bool keyed,
                const eprosima::fastdds::dds::DataWriterQos& writer,
                const eprosima::fastdds::dds::PublisherQos& publisher);

    std::string type_name;
    bool keyed = false;
    eprosima::fastdds::dds::ReliabilityQosPolicyKind reliability;
    eprosima::fastdds::dds::DurabilityQosPolicyKind durability;
    eprosima::fastdds::dds::OwnershipQosPolicyKind ownership;
    eprosima::fastrtps::Duration_t deadline;
    bool positive_acks_off = false;
    eprosima::fastdds::dds::LivelinessQosPolicyKind liveliness;
    eprosima::fastrtps::Duration_t lease;
    std::vector<std::string> partitions;
};

/// What a remote reader asks of the writers it matches, as discovery tells it.
struct ReaderTerms {
    explicit ReaderTerms(const eprosima::fastrtps::rtps::ReaderProxyData& reader);

    std::string type_name;
    bool keyed = false;
    bool force_type_validation = false;
    eprosima::fastdds::dds::ReliabilityQosPolicyKind reliability;
    eprosima::fastdds::dds::DurabilityQosPolicyKind durability;
    eprosima::fastdds::dds::OwnershipQosPolicyKind ownership;
    eprosima::fastrtps::Duration_t deadline;
    bool positive_acks_off = false;
    eprosima::fastdds::dds::LivelinessQosPolicyKind liveliness;
    eprosima::fastrtps::Duration_t lease;
    std::vector<std::string> partitions;
};

/// Whether Fast DDS matches the two: the same type and key kind, QoS the
/// writer satisfies, and a partition in common.
bool can_match(const WriterOffer& writer, const ReaderTerms& reader);

}  // namespace robot_bridge_sim
