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
#include "RegisterAppPubSubTypes.h"
#include "TwistPubSubTypes.h"
#include "dds_plain.hpp"
#include "dds_qos.hpp"
#include "dds_names/dds_names.hpp"
#include "net_guard.hpp"
#include "tovi_constants.hpp"

using namespace ddsplain;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kAppId = "raw_register_client";
const int32_t kToken = 1;

double ms_since(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

/// A plain client of one service: its request writer and reply reader.
template <class ReqTS, class RespTS>
class ServiceClient {
  public:
    using Req = typename ReqTS::type;
    using Resp = typename RespTS::type;

    ServiceClient(fdds::DomainParticipant* p, const std::string& service, bool big)
        : _writer(p, topic<ReqTS>(p, service + "_req"),
                  ddsinterface::client_request_writer_qos(big)),
          _reader(p, topic<RespTS>(p, service + "_resp"),
                  ddsinterface::client_reply_reader_qos(big), nullptr) {}

    /// Waits until the service's reader and writer are matched, until `limit`.
    bool matched(Clock::time_point limit) const {
        if (!_writer || !_reader) return false;
        while (_writer.matched() != 1 || _reader.matched() != 1) {
            if (Clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    /// Writes `request` until its reply arrives; `lost` counts the requests
    /// that went unanswered for a second (five at most).
    bool call(Req& request, Resp& reply, int& lost) {
        fdds::SampleInfo info;
        for (; lost < 5; ++lost) {
            request.request_id(++_last_id);
            _writer->write(&request);
            const auto sent = Clock::now();
            while (ms_since(sent) < 1000) {
                if (!_reader->wait_for_unread_message(eprosima::fastrtps::Duration_t(0, 100000000)))
                    continue;
                while (_reader->take_next_sample(&reply, &info) ==
                       eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
                    if (info.valid_data && reply.request_id() == _last_id) return true;
                }
            }
        }
        return false;
    }

  private:
    WriterHolder _writer;
    ReaderHolder _reader;
    int32_t _last_id = 0;
};

using RegisterClient = ServiceClient<RegisterAppReqPubSubType, RegisterAppRespPubSubType>;
using EnableClient = ServiceClient<EnableServiceReqPubSubType, EnableServiceRespPubSubType>;

RegisterAppReq registration(RegisterAppAction action) {
    RegisterAppReq request;
    request.app_id(kAppId);
    request.app_token(kToken);
    request.action(action);
    request.tovi_dds_version(ddsmessages::DDS_INTERFACE_VERSION);
    return request;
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
