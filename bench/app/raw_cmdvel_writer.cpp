// The baseline of the set_velocities benchmark: plain Fast DDS entities with the
// QoS of the SDK's velocity publisher (reliable, transient-local writer; the
// participant QoS of the system), writing one Twist and waiting for every
// reader's acknowledgement, as a WAIT_ACK publish does.
//
//   raw_cmdvel_writer DOMAIN     then one line "N" per round on standard input;
//                                prints "calls_per_s RATE" after each round.
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "TwistPubSubTypes.h"
#include "dds_qos.hpp"
#include "net_guard.hpp"

using namespace eprosima::fastdds::dds;

int main(int argc, char** argv) {
    tovi_test::require_isolated_network(argv[0]);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DOMAIN\n", argv[0]);
        return 2;
    }
    const uint32_t domain = static_cast<uint32_t>(std::stoul(argv[1]));
    auto* factory = DomainParticipantFactory::get_instance();
    DomainParticipant* participant = factory->create_participant(
        domain, ddsinterface::create_participant_qos("raw_cmdvel_writer", 0));
    TypeSupport type(new TwistPubSubType());
    type.register_type(participant);
    Topic* topic =
        participant->create_topic("CmdVelTopic", type.get_type_name(), TOPIC_QOS_DEFAULT);
    Publisher* publisher = participant->create_publisher(PUBLISHER_QOS_DEFAULT);
    DataWriterQos qos = DATAWRITER_QOS_DEFAULT;
    qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
    qos.durability().kind = TRANSIENT_LOCAL_DURABILITY_QOS;
    DataWriter* writer = publisher->create_datawriter(topic, qos);
    if (!writer) return 1;

    PublicationMatchedStatus matched;
    for (int i = 0; i < 500 && matched.current_count == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        writer->get_publication_matched_status(matched);
    }
    if (matched.current_count == 0) {
        std::fprintf(stderr, "raw_cmdvel_writer: no reader of CmdVelTopic\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    Twist twist;
    std::string line;
    while (std::getline(std::cin, line)) {
        const long calls = std::stol(line);
        int timeouts = 0;
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < calls; ++i) {
            twist.linear().x(static_cast<double>(i));
            writer->write(&twist);
            if (writer->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(1, 0)) !=
                ReturnCode_t::RETCODE_OK) {
                ++timeouts;
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("calls_per_s %.1f timeouts %d\n", calls / seconds, timeouts);
        std::fflush(stdout);
    }
    publisher->delete_datawriter(writer);
    participant->delete_publisher(publisher);
    participant->delete_topic(topic);
    factory->delete_participant(participant);
    return 0;
}
