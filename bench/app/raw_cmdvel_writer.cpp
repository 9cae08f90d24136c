// The baseline of the set_velocities benchmark: plain Fast DDS entities with the
// QoS of the SDK's velocity publisher (reliable, transient-local writer; the
// participant QoS of the system), writing one Twist and waiting for every
// reader's acknowledgement, as a WAIT_ACK publish does.
//
//   raw_cmdvel_writer DOMAIN     then one line "N" per round on standard input;
//                                prints "calls_per_s RATE" after each round.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "TwistPubSubTypes.h"
#include "dds_plain.hpp"
#include "dds_qos.hpp"
#include "net_guard.hpp"

int main(int argc, char** argv) {
    tovi_test::require_isolated_network(argv[0]);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DOMAIN\n", argv[0]);
        return 2;
    }
    const uint32_t domain = static_cast<uint32_t>(std::stoul(argv[1]));
    ddsplain::Participant participant(domain, "raw_cmdvel_writer");
    if (!participant) return 1;
    ddsplain::WriterHolder writer(
        participant.get(), ddsplain::topic<TwistPubSubType>(participant.get(), "CmdVelTopic"),
        ddsinterface::publisher_writer_qos(false));
    if (!writer) return 1;
    if (!writer.wait_for_reader(std::chrono::seconds(5))) {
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
    return 0;
}
