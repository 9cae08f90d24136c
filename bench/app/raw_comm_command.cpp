// The baseline of the command benchmark: both ends of a command exchange
// through the bridge's relay, on plain Fast DDS with the QoS of the SDK's
// endpoints.
//
//   raw_comm_command responder DOMAIN APP_ID
//       serves "CommCommand_In_<APP_ID>" (every command answered with its
//       argument), registers APP_ID, prints "ready" and serves until standard
//       input ends; then deregisters.
//   raw_comm_command client DOMAIN APP_ID COMMAND
//       opens the "CommCommand_In" client and prints "ready"; then per line
//       "N" of standard input requests COMMAND of APP_ID N times in a row and
//       prints "round_trips N seconds S failed F latencies_us L1 L2 ..." (a
//       failure: no reply within a second, or a reply that is not the argument).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "CommRequestPubSubTypes.h"
#include "dds_names/dds_names.hpp"
#include "net_guard.hpp"
#include "raw_service_client.hpp"

using namespace ddsplain;
using namespace rawbench;

namespace {

const char* const kArgument = "{\"n\": 1}";

int respond(uint32_t domain, const std::string& app_id) {
    Participant participant(domain, app_id, 0);
    if (!participant) return 1;
    const std::string service = DDS_COMMUNICATION_COMMAND_IN_TOPIC + "_<" + app_id + ">";
    ReaderHolder requests(participant.get(),
                          topic<CommRequestReqPubSubType>(participant.get(), service + "_req"),
                          ddsinterface::server_request_reader_qos(false), nullptr);
    WriterHolder replies(participant.get(),
                         topic<CommRequestRespPubSubType>(participant.get(), service + "_resp"),
                         ddsinterface::server_reply_writer_qos(false));
    RegisterClient registrar(participant.get(), "RegisterAppService", false);
    RegisterAppReq registering = registration(app_id, 1, REGISTER);
    RegisterAppResp registered;
    int lost = 0;
    if (!requests || !replies || !registrar.matched(Clock::now() + std::chrono::seconds(5)) ||
        !registrar.call(registering, registered, lost) || !registered.result())
        return 1;

    std::atomic<bool> stop{false};
    std::thread server([&] {
        CommRequestReq request;
        CommRequestResp reply;
        fdds::SampleInfo info;
        while (!stop) {
            if (!requests->wait_for_unread_message(eprosima::fastrtps::Duration_t(0, 100000000)))
                continue;
            while (requests->take_next_sample(&request, &info) ==
                   eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
                if (!info.valid_data) continue;
                reply.request_id(request.request_id());
                reply.result(true);
                reply.error(0);
                reply.response(request.message());
                replies->write(&reply);
            }
        }
    });
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    stop = true;
    server.join();
    registering = registration(app_id, 1, DEREGISTER);
    registrar.call(registering, registered, lost);
    return 0;
}

int request(uint32_t domain, const std::string& app_id, const std::string& command) {
    Participant participant(domain, "raw_comm_client", 0);
    if (!participant) return 1;
    ServiceClient<CommRequestReqPubSubType, CommRequestRespPubSubType> client(
        participant.get(), DDS_COMMUNICATION_COMMAND_IN_TOPIC, false);
    if (!client.matched(Clock::now() + std::chrono::seconds(5))) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    CommRequestReq req;
    req.app_id(app_id);
    req.command(command);
    req.message(kArgument);
    CommRequestResp reply;
    while (std::getline(std::cin, line)) {
        const long count = std::max(1L, std::atol(line.c_str()));
        std::vector<double> latencies_us;
        int failed = 0;
        const auto start = Clock::now();
        for (long i = 0; i < count; ++i) {
            const auto sent = Clock::now();
            int lost = 4;  // one attempt: a lost exchange is a failure, not a retry
            if (client.call(req, reply, lost) && reply.result() && reply.response() == kArgument) {
                latencies_us.push_back(ms_since(sent) * 1000);
            } else {
                ++failed;
            }
        }
        std::printf("round_trips %zu seconds %.6f failed %d latencies_us", latencies_us.size(),
                    ms_since(start) / 1000, failed);
        for (const double us : latencies_us) std::printf(" %.1f", us);
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    tovi_test::require_isolated_network(argv[0]);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!((mode == "responder" && argc == 4) || (mode == "client" && argc == 5))) {
        std::fprintf(stderr, "usage: %s responder DOMAIN APP_ID | client DOMAIN APP_ID COMMAND\n",
                     argv[0]);
        return 2;
    }
    const auto domain = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    return mode == "responder" ? respond(domain, argv[3]) : request(domain, argv[3], argv[4]);
}
