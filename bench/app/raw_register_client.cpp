// The baseline of the registration and enabling benchmarks: a plain Fast DDS
// client of "RegisterAppService" and "EnableServService" with the participant
// and endpoint QoS of the SDK's clients. Each round creates its participant,
// waits until the service's reader and writer are matched, optionally waits
// SETTLE ms more, writes one request and waits for its reply. A request
// without a reply within a second counts as lost and is written again.
//
//   raw_register_client DOMAIN     then one line per round on standard input:
//     "SETTLE_MS"        registers; prints "first_reply_ms T matched_ms M lost L"
//     "enable NAME"      registers (untimed), then enables NAME the way the SDK's
//                        handle does: the enabling exchange and, for "motion", the
//                        controller's velocity writer; prints "enable_ms T
//                        exchange_ms E lost L", then deregisters (untimed)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "EnableServicePubSubTypes.h"
#include "TwistPubSubTypes.h"
#include "dds_names/dds_names.hpp"
#include "net_guard.hpp"
#include "raw_service_client.hpp"

using namespace ddsplain;
using namespace rawbench;

namespace {

const char* const kAppId = "raw_register_client";
const int32_t kToken = 1;

using EnableClient = ServiceClient<EnableServiceReqPubSubType, EnableServiceRespPubSubType>;

RegisterAppReq registration(RegisterAppAction action) {
    return rawbench::registration(kAppId, kToken, action);
}

struct Round {
    double first_reply_ms = -1;
    double matched_ms = -1;
    int lost = 0;
};

Round register_once(uint32_t domain, int settle_ms) {
    Round r;
    const auto start = Clock::now();
    Participant participant(domain, kAppId, 0);
    if (!participant) return r;
    RegisterClient client(participant.get(), "RegisterAppService", false);
    if (!client.matched(start + std::chrono::seconds(5))) return r;
    r.matched_ms = ms_since(start);
    if (settle_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    RegisterAppReq request = registration(REGISTER);
    RegisterAppResp reply;
    if (client.call(request, reply, r.lost)) r.first_reply_ms = ms_since(start);
    return r;
}

struct EnableRound {
    double enable_ms = -1;
    double exchange_ms = -1;
    int lost = 0;
};

EnableRound enable_once(uint32_t domain, const std::string& controller) {
    EnableRound r;
    const auto limit = Clock::now() + std::chrono::seconds(5);
    Participant participant(domain, kAppId, 0);
    if (!participant) return r;
    RegisterClient registrar(participant.get(), "RegisterAppService", false);
    EnableClient enabler(participant.get(), "EnableServService", true);
    RegisterAppReq request = registration(REGISTER);
    RegisterAppResp registered;
    int lost = 0;
    if (!registrar.matched(limit) || !registrar.call(request, registered, lost) ||
        !registered.result() || !enabler.matched(limit))
        return r;

    const auto start = Clock::now();
    EnableServiceReq enable;
    enable.app_id(kAppId);
    enable.app_token(kToken);
    enable.serv_name(controller);
    EnableServiceResp reply;
    if (!enabler.call(enable, reply, r.lost) || !reply.result()) return r;
    r.exchange_ms = ms_since(start);
    // What the motion controller opens when it is constructed.
    std::unique_ptr<WriterHolder> cmd_vel;
    if (controller == "motion") {
        cmd_vel = std::make_unique<WriterHolder>(
            participant.get(), topic<TwistPubSubType>(participant.get(), DDS_CMDVEL_TOPIC),
            ddsinterface::publisher_writer_qos(false));
        if (!*cmd_vel) return r;
    }
    r.enable_ms = ms_since(start);

    request = registration(DEREGISTER);
    registrar.call(request, registered, lost);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    tovi_test::require_isolated_network(argv[0]);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DOMAIN\n", argv[0]);
        return 2;
    }
    const auto domain = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("enable ", 0) == 0) {
            const EnableRound r = enable_once(domain, line.substr(7));
            std::printf("enable_ms %.3f exchange_ms %.3f lost %d\n", r.enable_ms, r.exchange_ms,
                        r.lost);
        } else {
            const Round r = register_once(domain, std::atoi(line.c_str()));
            std::printf("first_reply_ms %.3f matched_ms %.3f lost %d\n", r.first_reply_ms,
                        r.matched_ms, r.lost);
        }
        std::fflush(stdout);
    }
    return 0;
}
