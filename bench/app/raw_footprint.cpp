// The baseline of the footprint benchmark: one plain Fast DDS participant
// with the endpoints that an application handle and its enabled controllers
// open, with the same types, topic names and QoS, and nothing else.
//
//   raw_footprint DOMAIN APP_ID CONTROLLER...
//
// Prints "ready" once every endpoint exists (or "unknown controller NAME" and
// exits with status 2), then holds them until its standard input closes.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dds_plain.hpp"
#include "dds_qos.hpp"
#include "dds_types.hpp"
#include "dds_names/dds_names.hpp"
#include "net_guard.hpp"

using namespace ddsplain;

namespace {

// Owns every endpoint it opens until it is destroyed, and folds each endpoint's success into one
// flag, so main checks once after opening them all. In main it is declared after the participant,
// so its endpoints are destroyed first.
class Endpoints {
  public:
    explicit Endpoints(fdds::DomainParticipant* p) : _p(p) {}

    template <class TS>
    void writer(const std::string& name, bool big) {
        add(std::make_unique<WriterHolder>(_p, topic<TS>(_p, name),
                                           ddsinterface::publisher_writer_qos(big)));
    }
    template <class TS>
    void reader(const std::string& name, bool big) {
        add(std::make_unique<ReaderHolder>(_p, topic<TS>(_p, name),
                                           ddsinterface::subscriber_reader_qos(big), nullptr));
    }
    // The service name gets "_req" for the request writer and "_resp" for the reply reader; for
    // example, "RegisterAppService" opens "RegisterAppService_req" and "RegisterAppService_resp".
    // server mirrors this by reading requests and writing replies.
    template <class ReqTS, class RespTS>
    void client(const std::string& service, bool big) {
        add(std::make_unique<WriterHolder>(_p, topic<ReqTS>(_p, service + "_req"),
                                           ddsinterface::client_request_writer_qos(big)));
        add(std::make_unique<ReaderHolder>(_p, topic<RespTS>(_p, service + "_resp"),
                                           ddsinterface::client_reply_reader_qos(big), nullptr));
    }
    template <class ReqTS, class RespTS>
    void server(const std::string& service, bool big) {
        add(std::make_unique<ReaderHolder>(_p, topic<ReqTS>(_p, service + "_req"),
                                           ddsinterface::server_request_reader_qos(big), nullptr));
        add(std::make_unique<WriterHolder>(_p, topic<RespTS>(_p, service + "_resp"),
                                           ddsinterface::server_reply_writer_qos(big)));
    }
    bool ok() const { return _ok; }

  private:
    template <class Holder>
    void add(std::unique_ptr<Holder> holder) {
        // Once any holder converts to false, _ok stays false; later endpoints are still opened and
        // held.
        _ok = _ok && static_cast<bool>(*holder);
        // A shared_ptr<void> built from the unique_ptr keeps the concrete Holder's deleter, so
        // WriterHolder and ReaderHolder share one vector and each is destroyed as its own type.
        _held.push_back(std::shared_ptr<void>(std::move(holder)));
    }
    fdds::DomainParticipant* _p;
    std::vector<std::shared_ptr<void>> _held;
    bool _ok = true;
};

// What each controller opens at enabling; the big flag is the endpoint's BIG_MSG.
const std::map<std::string, std::function<void(Endpoints&, const std::string&)>> kControllers = {
    {"motion",
     [](Endpoints& e, const std::string&) { e.writer<TwistPubSubType>(DDS_CMDVEL_TOPIC, false); }},
    {"lidar", [](Endpoints& e,
                 const std::string&) { e.reader<LaserScanPubSubType>(DDS_LIDAR_TOPIC, true); }},
    {"sensors",
     [](Endpoints& e, const std::string&) { e.reader<SensorsPubSubType>("SensorsTopic", true); }},
    {"arms",
     [](Endpoints& e, const std::string&) {
         // The arms controller opens three readers and three writers, none of them with the big
         // flag.
         e.reader<ArmJointsGoalPubSubType>(DDS_ARM_JOINTS_POSITION, false);
         e.writer<ArmJointsGoalPubSubType>(DDS_ARM_JOINTS_GOAL_TOPIC, false);
         e.writer<ArmPoseGoalPubSubType>(DDS_ARM_POSE_GOAL_TOPIC, false);
         e.writer<ArmCancelPubSubType>(DDS_ARM_CANCEL_TOPIC, false);
         e.reader<ArmJointsStatusPubSubType>(DDS_ARM_JOINTS_STATUS_TOPIC, false);
         e.reader<ArmPoseStatusPubSubType>(DDS_ARM_POSE_STATUS_TOPIC, false);
     }},
    {"cameras",
     [](Endpoints& e, const std::string&) {
         e.client<CameraStreamingEnableReqPubSubType, CameraStreamingEnableRespPubSubType>(
             DDS_CAMERA_ENABLE_STREAMING_SERVICE, false);
     }},
    {"communication",
     [](Endpoints& e, const std::string& app_id) {
         // The outbound message topic and the command service get the application's id appended as
         // "_<APP_ID>"; for id "demo", the suffix is "_<demo>". The inbound message writer uses
         // the shared name.
         e.writer<CommMsgSimplePubSubType>(DDS_COMMUNICATION_MSG_FROM_APP_IN_TOPIC, false);
         e.reader<CommMsgSimplePubSubType>(
             DDS_COMMUNICATION_MSG_FROM_APP_OUT_TOPIC + "_<" + app_id + ">", false);
         e.server<CommRequestReqPubSubType, CommRequestRespPubSubType>(
             DDS_COMMUNICATION_COMMAND_IN_TOPIC + "_<" + app_id + ">", false);
     }},
    {"navigation",
     [](Endpoints& e, const std::string&) {
         e.writer<NavigationGoalPubSubType>(DDS_NAVIGATION_GOAL_TOPIC, false);
         e.reader<NavigationStatusPubSubType>(DDS_NAVIGATION_STATUS_TOPIC, false);
     }},
    {"interactions",
     [](Endpoints& e, const std::string&) {
         e.writer<InteractionLedsPubSubType>(DDS_INTERACTIONS_LEDS_TOPIC, false);
     }},
};

}  // namespace

int main(int argc, char** argv) {
    tovi_test::require_isolated_network(argv[0]);
    // Domain and application id are required; with no controller names, only the handle's own
    // three endpoints are opened.
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DOMAIN APP_ID CONTROLLER...\n", argv[0]);
        return 2;
    }
    const auto domain = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const std::string app_id = argv[2];
    Participant participant(domain, app_id, 0);
    if (!participant) return 1;
    Endpoints endpoints(participant.get());
    // The application handle's own: its log topic and the two bridge services.
    endpoints.writer<LogRecordPubSubType>("toviapplog_" + app_id, false);
    // Of the two bridge service clients, only the enabling one uses the big flag.
    endpoints.client<RegisterAppReqPubSubType, RegisterAppRespPubSubType>("RegisterAppService",
                                                                          false);
    endpoints.client<EnableServiceReqPubSubType, EnableServiceRespPubSubType>("EnableServService",
                                                                              true);
    // Controllers open in argument order; a name given twice calls its lambda twice and opens a
    // second set of its endpoints.
    for (int i = 3; i < argc; ++i) {
        const auto it = kControllers.find(argv[i]);
        // An unknown name is reported on standard output instead of "ready" and ends the process
        // with status 2. Endpoints already opened are released by their destructors.
        if (it == kControllers.end()) {
            std::printf("unknown controller %s\n", argv[i]);
            return 2;
        }
        it->second(endpoints, app_id);
    }
    if (!endpoints.ok()) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    // Line contents are ignored; only the end of standard input releases the endpoints, at return.
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
