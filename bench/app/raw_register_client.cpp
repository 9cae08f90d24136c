// The baseline of the registration benchmark: a plain Fast DDS client of
// "RegisterAppService" with the participant and endpoint QoS of the SDK's
// client. Each round creates its participant, waits until the service's
// reader and writer are matched, optionally waits SETTLE ms more, writes one
// registration and waits for its reply. A request without a reply within a
// second counts as lost and is written again.
//
//   raw_register_client DOMAIN     then one line "SETTLE_MS" per round on standard
//                                  input; prints "first_reply_ms T matched_ms M lost L"
//                                  after each round.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "RegisterAppPubSubTypes.h"
#include "dds_plain.hpp"
#include "dds_qos.hpp"
#include "net_guard.hpp"
#include "tovi_constants.hpp"

using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

struct Round {
    double first_reply_ms = -1;
    double matched_ms = -1;
    int lost = 0;
};

Round register_once(uint32_t domain, int settle_ms) {
    Round r;
    const auto start = Clock::now();
    ddsplain::Participant participant(domain, "raw_register_client");
    auto* p = participant.get();
    if (p == nullptr) return r;
    ddsplain::WriterHolder writer(
        p, ddsplain::topic<RegisterAppReqPubSubType>(p, "RegisterAppService_req"),
        ddsinterface::client_request_writer_qos(false));
    ddsplain::ReaderHolder reader(
        p, ddsplain::topic<RegisterAppRespPubSubType>(p, "RegisterAppService_resp"),
        ddsinterface::client_reply_reader_qos(false));
    if (!writer || !reader) return r;

    while (writer.matched() != 1 || reader.matched() != 1) {
        if (ms_since(start) > 5000) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    r.matched_ms = ms_since(start);
    if (settle_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));

    RegisterAppReq request;
    request.app_id("raw_register_client");
    request.app_token(1);
    request.action(REGISTER);
    request.tovi_dds_version(ddsmessages::DDS_INTERFACE_VERSION);
    RegisterAppResp reply;
    eprosima::fastdds::dds::SampleInfo info;
    for (int32_t id = 1; r.lost < 5; ++id) {
        request.request_id(id);
        writer->write(&request);
        const auto sent = Clock::now();
        while (ms_since(sent) < 1000) {
            if (!reader->wait_for_unread_message(eprosima::fastrtps::Duration_t(0, 100000000)))
                continue;
            while (reader->take_next_sample(&reply, &info) == ReturnCode_t::RETCODE_OK) {
                if (info.valid_data && reply.request_id() == id) {
                    r.first_reply_ms = ms_since(start);
                    return r;
                }
            }
        }
        ++r.lost;
    }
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
        const Round r = register_once(domain, std::atoi(line.c_str()));
        std::printf("first_reply_ms %.3f matched_ms %.3f lost %d\n", r.first_reply_ms, r.matched_ms,
                    r.lost);
        std::fflush(stdout);
    }
    return 0;
}
