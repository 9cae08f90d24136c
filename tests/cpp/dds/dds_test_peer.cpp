// The other process of the cross-process DDS tests. It reports every event as
// one line on its standard output and runs until it is killed.
//
//   dds_test_peer sub DOMAIN TOPIC FLAGS   CompressedImage subscriber: "ready", then
//                                          "sample SIZE CHECKSUM FORMAT" per sample
//   dds_test_peer pub DOMAIN TOPIC         TestMessage publisher writing one sample per
//                                          millisecond (int1 counts): "ready"
//   dds_test_peer serve DOMAIN SERVICE     TestService server answering a + b: "ready",
//                                          then "request ID" per request
//   dds_test_peer logsub DOMAIN TOPIC BUF  LogRecord burst subscriber with a BUF-byte receive
//                                          buffer and a 30 s lease: "ready", then
//                                          "record MESSAGE" per record
//   dds_test_peer latesub DOMAIN TOPIC     as sub with DEFAULT flags, but only its participant
//                                          ("participant") until SIGUSR1 comes
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>

#include "dds_interface.hpp"
#include "dds_qos.hpp"
#include "dds_test_support.hpp"
#include "net_guard.hpp"

using namespace ddsinterface;

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

[[noreturn]] void usage() {
    std::fprintf(
        stderr,
        "usage: dds_test_peer sub DOMAIN TOPIC FLAGS | pub DOMAIN TOPIC | serve DOMAIN SERVICE"
        " | logsub DOMAIN TOPIC BUF | latesub DOMAIN TOPIC\n");
    std::exit(2);
}

/// A log reader that the writer keeps matched however long the test holds its
/// process still, with a receive buffer of `buffer` bytes.
[[noreturn]] void log_subscriber(uint32_t domain, const std::string& topic, uint32_t buffer) {
    namespace fdds = eprosima::fastdds::dds;
    auto qos = create_participant_qos("dds_test_peer", config_participant::DEFAULT);
    qos.wire_protocol().builtin.discovery_config.leaseDuration =
        eprosima::fastrtps::Duration_t(30, 0);
    auto udp = std::dynamic_pointer_cast<eprosima::fastdds::rtps::UDPv4TransportDescriptor>(
        qos.transport().user_transports.at(0));
    udp->receiveBufferSize = buffer;
    auto* participant = ddsinterface::participant_factory()->create_participant(domain, qos);
    if (participant == nullptr) {
        say("error participant");
        std::exit(1);
    }
    auto* sub =
        new DDSSubscriber<LogRecordPubSubType>(topic, participant, config_subscriber::KEEP_BURST);
    if (!sub->is_initialized()) {
        say("error subscriber");
        std::exit(1);
    }
    sub->set_incoming_msg_callback(
        [](boost::shared_ptr<LogRecord> record) { say("record " + record->message()); });
    say("ready");
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    tovi_test::require_isolated_network(argv[0]);
    if (argc < 4) usage();
    const std::string mode = argv[1];
    const auto domain = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const std::string name = argv[3];
    if (mode == "logsub" && argc >= 5)
        log_subscriber(domain, name, static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)));

    // Blocked before any thread starts, so that only sigwait takes it.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    if (mode == "latesub") pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    auto participant =
        DDSParticipant::createParticipant("dds_test_peer", config_participant::DEFAULT, domain);
    if (!participant) {
        say("error participant");
        return 1;
    }
    if (mode == "latesub") {
        // Its reader is announced to peers that know the participant already.
        say("participant");
        int sig = 0;
        sigwait(&usr1, &sig);
    }
    if ((mode == "sub" && argc >= 5) || mode == "latesub") {
        const auto flags =
            mode == "sub" ? static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 0u;
        auto* sub = participant->create_subscriber<CompressedImagePubSubType>(name, flags);
        if (sub == nullptr) {
            say("error subscriber");
            return 1;
        }
        sub->set_incoming_msg_callback([](boost::shared_ptr<CompressedImage> image) {
            say("sample " + std::to_string(image->data().size()) + " " +
                std::to_string(tovi_test::checksum(image->data())) + " " + image->format());
        });
    } else if (mode == "pub") {
        auto* pub =
            participant->create_publisher<TestMessagePubSubType>(name, config_publisher::DEFAULT);
        if (pub == nullptr) {
            say("error publisher");
            return 1;
        }
        say("ready");
        auto sample = boost::make_shared<TestMessage>();
        for (int32_t i = 0;; ++i) {
            sample->int1(i);
            pub->publish(sample);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } else if (mode == "serve") {
        auto* server =
            participant->create_server<TestServiceReqPubSubType, TestServiceRespPubSubType>(
                name, config_server::DEFAULT);
        if (server == nullptr) {
            say("error server");
            return 1;
        }
        server->set_incoming_request_callback([](boost::shared_ptr<TestServiceReq> request) {
            say("request " + std::to_string(request->request_id()));
            auto reply = boost::make_shared<TestServiceResp>();
            reply->sum(request->a() + request->b());
            return reply;
        });
    } else {
        usage();
    }
    say("ready");
    for (;;) pause();
}
