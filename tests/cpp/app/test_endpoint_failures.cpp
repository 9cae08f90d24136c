// Each endpoint of each controller that cannot be opened: the error the
// controller raises for it, what stays registered on the participant, and the
// enabling that follows. Also the communication controller's gate for
// messages that arrive while it is still being built.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include <boost/make_shared.hpp>

#include "controllers/arms_controller.hpp"
#include "controllers/cameras_controller.hpp"
#include "controllers/communication_controller.hpp"
#include "controllers/interactions_controller.hpp"
#include "controllers/lidar_controller.hpp"
#include "controllers/motion_controller.hpp"
#include "controllers/navigation_controller.hpp"
#include "controllers/sensors_controller.hpp"
#include "dds_names/dds_names.hpp"
#include "domain_ids.hpp"
#include "wait_until.hpp"
#include "exceptions/tovi_exception.hpp"

namespace {

using ddsinterface::DDSParticipant;
using ddsinterface::DDSParticipantPtr;

// The application id: the communication controller's per-application topic names embed it, as in
// 'CommMsgFromApp_Out_<app>' below, and it is also the test participant's name.
const std::string kApp = "app";

// One endpoint that a controller opens, seen from the participant.
struct Endpoint {
    std::string name;
    std::function<bool(DDSParticipant&)> open;  // takes the name, as the controller would
    // True while the participant holds an endpoint of this name and type. The test reads it after
    // each construction and after the controller is destroyed.
    std::function<bool(DDSParticipant&)> registered;
    // Deletes by name only, which frees the name so that a later construction can take it.
    std::function<void(DDSParticipant&)> close;
    bool outlives_controller = false;  // kept by the participant once built
};

// Marks an endpoint that stays on the participant after the built controller is destroyed. The
// final check then expects it to be registered and every other endpoint to be gone.
Endpoint kept_by_participant(Endpoint endpoint) {
    endpoint.outlives_controller = true;
    return endpoint;
}

// The four builders below differ only in the participant calls they wrap. Each lambda captures the
// name by value, so an Endpoint stays usable after its builder returns, and open reports false
// when create returns null.
template <class T>
Endpoint publisher(const std::string& name) {
    return {name, [name](DDSParticipant& p) { return p.create_publisher<T>(name, 0) != nullptr; },
            [name](DDSParticipant& p) { return p.get_publisher<T>(name) != nullptr; },
            [name](DDSParticipant& p) { p.delete_publisher(name); }};
}

template <class T>
Endpoint subscriber(const std::string& name) {
    return {name, [name](DDSParticipant& p) { return p.create_subscriber<T>(name, 0) != nullptr; },
            [name](DDSParticipant& p) { return p.get_subscriber<T>(name) != nullptr; },
            [name](DDSParticipant& p) { p.delete_subscriber(name); }};
}

template <class Req, class Resp>
Endpoint client(const std::string& name) {
    return {name,
            [name](DDSParticipant& p) { return p.create_client<Req, Resp>(name, 0) != nullptr; },
            [name](DDSParticipant& p) { return p.get_client<Req, Resp>(name) != nullptr; },
            [name](DDSParticipant& p) { p.delete_client(name); }};
}

template <class Req, class Resp>
Endpoint server(const std::string& name) {
    return {name,
            [name](DDSParticipant& p) { return p.create_server<Req, Resp>(name, 0) != nullptr; },
            [name](DDSParticipant& p) { return p.get_server<Req, Resp>(name) != nullptr; },
            [name](DDSParticipant& p) { p.delete_server(name); }};
}

// Builds a controller on the given participant. The flag selects the communication controller's
// server mode and is passed to the other controllers as well.
typedef BaseControllerPtr (*Build)(const DDSParticipantPtr&, bool comm_server_mode);

template <class Controller>
BaseControllerPtr build(const DDSParticipantPtr& participant, bool comm_server_mode) {
    // The only key a constructor needs from the enabling's document.
    const json extra_info = {{"available_cameras", {"head"}}};
    return boost::make_shared<Controller>(kApp, participant, comm_server_mode, extra_info);
}

// An endpoint, with the error the controller raises when it cannot open it.
struct Failure {
    Endpoint endpoint;
    // Compared with typeid of the caught exception, so it must name the exact class thrown, not
    // one of its bases.
    std::type_index error;
    // Must equal what() character for character.
    std::string text;
};

struct Controller {
    const char* name;
    Build build;
    bool comm_server_mode;
    std::vector<Failure> endpoints;  // in the order the controller opens them
};

// One row per controller kind, with communication listed twice because its endpoints differ by
// mode. Each row lists the endpoints that the construction opens and, for each one, the exception
// class and message expected when that endpoint cannot be created. The class can differ within a
// row, as in server mode, where the subscriber raises a communication error and the two clients
// raise an application error.
std::vector<Controller> controllers() {
    return {
        {"arms",
         &build<ArmsController>,
         false,
         {{subscriber<ArmJointsGoalPubSubType>(DDS_ARM_JOINTS_POSITION),
           typeid(ToviMotionException), "Could not create 'ArmJointsPosition' DDS subscriber"},
          {publisher<ArmJointsGoalPubSubType>(DDS_ARM_JOINTS_GOAL_TOPIC),
           typeid(ToviMotionException), "Could not create 'ArmJointsGoal' DDS publisher"},
          {publisher<ArmPoseGoalPubSubType>(DDS_ARM_POSE_GOAL_TOPIC), typeid(ToviMotionException),
           "Could not create 'ArmPoseGoal' DDS publisher"},
          {publisher<ArmCancelPubSubType>(DDS_ARM_CANCEL_TOPIC), typeid(ToviMotionException),
           "Could not create 'ArmCancel' DDS publisher"},
          {subscriber<ArmJointsStatusPubSubType>(DDS_ARM_JOINTS_STATUS_TOPIC),
           typeid(ToviMotionException), "Could not create 'ArmJointsStatus' DDS subscriber"},
          {subscriber<ArmPoseStatusPubSubType>(DDS_ARM_POSE_STATUS_TOPIC),
           typeid(ToviMotionException), "Could not create 'ArmPoseStatus' DDS subscriber"}}},
        {"cameras",
         &build<CamerasController>,
         false,
         {{kept_by_participant(
               client<CameraStreamingEnableReqPubSubType, CameraStreamingEnableRespPubSubType>(
                   DDS_CAMERA_ENABLE_STREAMING_SERVICE)),
           typeid(ToviCamerasException), "Could not create 'CamerasStreamingEnable' DDS client"}}},
        {"communication in server mode",
         &build<CommunicationController>,
         true,
         {{subscriber<CommMsgSimplePubSubType>(DDS_COMMUNICATION_MSG_FROM_APP_OUT_TOPIC),
           typeid(ToviCommunicationException),
           "Could not create 'CommMsgFromApp_Out' DDS subscriber"},
          {client<CommMsgReqPubSubType, CommMsgRespPubSubType>(
               DDS_COMMUNICATION_MSG_FROM_SERVER_IN_TOPIC),
           typeid(ToviApplicationException), "Could not create 'CommMsgFromServer_In' DDS client"},
          {client<CommRequestReqPubSubType, CommRequestRespPubSubType>(
               DDS_COMMUNICATION_COMMAND_IN_TOPIC),
           typeid(ToviApplicationException), "Could not create 'CommCommand_In' DDS client"}}},
        {"communication in application mode",
         &build<CommunicationController>,
         false,
         {{publisher<CommMsgSimplePubSubType>(DDS_COMMUNICATION_MSG_FROM_APP_IN_TOPIC),
           typeid(ToviCommunicationException),
           "Could not create 'CommMsgFromApp_In' DDS publisher"},
          {subscriber<CommMsgSimplePubSubType>("CommMsgFromApp_Out_<" + kApp + ">"),
           typeid(ToviCommunicationException),
           "Could not create 'CommMsgFromApp_Out_<app>' DDS subscriber"},
          {server<CommRequestReqPubSubType, CommRequestRespPubSubType>("CommCommand_In_<" + kApp +
                                                                       ">"),
           typeid(ToviCommunicationException),
           "Could not create 'CommCommand_In_<app>' DDS server"}}},
        {"interactions",
         &build<InteractionsController>,
         false,
         {{publisher<InteractionLedsPubSubType>(DDS_INTERACTIONS_LEDS_TOPIC),
           typeid(ToviArmsException), "Could not create LEDs Interaction DDS publisher"}}},
        {"lidar",
         &build<LidarController>,
         false,
         {{subscriber<LaserScanPubSubType>(DDS_LIDAR_TOPIC), typeid(ToviLidarException),
           "Could not create Lidar DDS subscriber"}}},
        {"motion",
         &build<MotionController>,
         false,
         {{publisher<TwistPubSubType>(DDS_CMDVEL_TOPIC), typeid(ToviMotionException),
           "Could not create CmdVel DDS publisher"}}},
        {"navigation",
         &build<NavigationController>,
         false,
         {{publisher<NavigationGoalPubSubType>(DDS_NAVIGATION_GOAL_TOPIC),
           typeid(ToviMotionException), "Could not create 'NavigationGoal' DDS publisher"},
          {subscriber<NavigationStatusPubSubType>(DDS_NAVIGATION_STATUS_TOPIC),
           typeid(ToviMotionException), "Could not create 'NavigationStatus' DDS subscriber"}}},
        {"sensors",
         &build<SensorsController>,
         false,
         {{subscriber<SensorsPubSubType>("SensorsTopic"), typeid(ToviSensorsException),
           "Could not create 'SensorsTopic' DDS subscriber"}}},
    };
}

// One endpoint of one controller, taken on the participant beforehand: the
// ones before it were open when the construction failed, the ones after it
// are never reached.
struct Case {
    Controller controller;
    size_t taken;

    // The endpoint under test. For the arms row, taken = 2 is the 'ArmPoseGoal' publisher: its two
    // predecessors are open when it fails, and the three after it are never reached.
    const Failure& failure() const { return controller.endpoints[taken]; }
};

// Flattens the table into one case per endpoint. The nine rows have 6, 1, 3, 3, 1, 1, 1, 2 and 1
// endpoints, which gives 19 cases.
std::vector<Case> cases() {
    std::vector<Case> all;
    for (const Controller& controller : controllers()) {
        for (size_t i = 0; i < controller.endpoints.size(); ++i) all.push_back({controller, i});
    }
    return all;
}

// gtest calls this to print a failing parameter, as the controller name, a comma and the endpoint
// name, instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.controller.name << ", " << c.failure().endpoint.name;
}

// The robot's side, as far as the constructors need it: the servers their
// clients wait for, and the data the arms, lidar and sensors wait for.
class Robot {
  public:
    // Creates the robot participant on the test's domain and serves the three services that the
    // cameras and communication clients use. It then starts a thread that keeps publishing on the
    // arms, lidar and sensors topics.
    explicit Robot(uint32_t domain)
        : _participant(DDSParticipant::createParticipant("robot", 0, domain)),
          _presence(_participant->create_publisher<TestMessagePubSubType>(kPresence, 0)) {
        _participant->create_server<CameraStreamingEnableReqPubSubType,
                                    CameraStreamingEnableRespPubSubType>(
            DDS_CAMERA_ENABLE_STREAMING_SERVICE, 0);
        _participant->create_server<CommMsgReqPubSubType, CommMsgRespPubSubType>(
            DDS_COMMUNICATION_MSG_FROM_SERVER_IN_TOPIC, 0);
        _participant->create_server<CommRequestReqPubSubType, CommRequestRespPubSubType>(
            DDS_COMMUNICATION_COMMAND_IN_TOPIC, 0);
        auto* joints =
            _participant->create_publisher<ArmJointsGoalPubSubType>(DDS_ARM_JOINTS_POSITION, 0);
        auto* scans = _participant->create_publisher<LaserScanPubSubType>(DDS_LIDAR_TOPIC, 0);
        auto* sensors = _participant->create_publisher<SensorsPubSubType>("SensorsTopic", 0);
        // The thread captures raw publisher pointers. The destructor joins it in its body, so it
        // stops before any member, _participant among them, is destroyed.
        _streaming = std::thread([this, joints, scans, sensors] {
            // Each publish is dropped until a controller's reader has matched.
            while (!_stop) {
                joints->publish(boost::make_shared<ArmJointsGoal>());
                scans->publish(boost::make_shared<LaserScan>());
                sensors->publish(boost::make_shared<Sensors>());
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    // _stop is atomic, so the loop sees it without a lock. join then waits for the round of
    // publishes in flight to finish.
    ~Robot() {
        _stop = true;
        _streaming.join();
    }

    /// Waits until the robot and `app` know each other, as an application
    /// and its bridge do once it has registered. The two participants find
    /// each other over the loopback, as two processes do: a reader created
    /// and deleted before then delayed the robot's first sample to the next
    /// reader on its topic by about a second, past a constructor's wait.
    bool known_by(DDSParticipant& app) {
        // Subscribes to a topic that only the robot publishes. A match seen from both sides means
        // discovery has completed in both directions.
        auto* probe = app.create_subscriber<TestMessagePubSubType>(kPresence, 0);
        const bool known = probe != nullptr && tovi_test::wait_until([&] {
                               return probe->has_publishers() && _presence->has_subscribers();
                           });
        // Deleted whether or not the wait succeeded, so the probe is gone before any controller is
        // built on this participant.
        app.delete_subscriber(kPresence);
        return known;
    }

  private:
    // Used only by known_by's probe; none of the controllers' endpoints in the table opens this
    // topic.
    static constexpr const char* kPresence = "robot_presence";
    DDSParticipantPtr _participant;
    ddsinterface::DDSPublisher<TestMessagePubSubType>* _presence;
    std::atomic<bool> _stop{false};
    std::thread _streaming;
};

class EndpointFailure : public ::testing::TestWithParam<Case> {};

// Takes one endpoint's name first, so that the controller's own create fails there. The test
// builds twice to show that the failure repeats with nothing left over, then frees the name,
// builds once more with success, and checks what the destroyed controller leaves behind.
TEST_P(EndpointFailure, RaisesItsErrorAndLeavesNothingBehind) {
    const Case& c = GetParam();
    const std::vector<Failure>& endpoints = c.controller.endpoints;
    const Failure& taken = c.failure();
    const uint32_t domain = tovi_test::next_domain_id();
    Robot robot(domain);
    DDSParticipantPtr participant = DDSParticipant::createParticipant(kApp, 0, domain);
    ASSERT_TRUE(participant);
    // Without this, a client could time out waiting for the robot's server, or a subscriber for
    // its first sample, and the construction would fail for a reason other than the taken
    // endpoint.
    ASSERT_TRUE(robot.known_by(*participant));
    // The test opens the endpoint itself, as the controller would, so that the controller's create
    // for that name returns null.
    ASSERT_TRUE(taken.endpoint.open(*participant)) << taken.endpoint.name;

    // Two attempts: the second fails at the same endpoint with the same error only if the first
    // released every endpoint it had opened before failing.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            c.controller.build(participant, c.controller.comm_server_mode);
            // Reached only if construction returned; the returned controller is discarded at once.
            ADD_FAILURE() << "no error";
        } catch (const ToviException& e) {
            // Checks the exact type, because any derived class would also be caught by the
            // ToviException handler.
            EXPECT_TRUE(std::type_index(typeid(e)) == taken.error)
                << "raised " << typeid(e).name() << ", expected " << taken.error.name();
            EXPECT_EQ(std::string(e.what()), taken.text);
        }
        for (const Failure& other : endpoints) {
            // Only the endpoint the test holds may stay registered. Comparing addresses picks the
            // taken entry out of the same vector.
            EXPECT_EQ(other.endpoint.registered(*participant), &other == &taken)
                << other.endpoint.name;
        }
    }

    // Frees the name, so that the next construction can open every endpoint.
    taken.endpoint.close(*participant);
    {
        // Scoped so that the controller is destroyed at the closing brace, before the final check.
        BaseControllerPtr controller =
            c.controller.build(participant, c.controller.comm_server_mode);
        for (const Failure& other : endpoints) {
            EXPECT_TRUE(other.endpoint.registered(*participant)) << other.endpoint.name;
        }
    }
    // After destruction, only endpoints made with kept_by_participant remain, which in this table
    // is just the cameras client.
    for (const Failure& other : endpoints) {
        EXPECT_EQ(other.endpoint.registered(*participant), other.endpoint.outlives_controller)
            << other.endpoint.name;
    }
}

// The suffix joins the controller and endpoint names and turns each character that is not a letter
// or digit into '_'. For example, 'communication in application mode' with
// 'CommMsgFromApp_Out_<app>' becomes 'communication_in_application_mode_CommMsgFromApp_Out__app_'.
INSTANTIATE_TEST_SUITE_P(EveryController, EndpointFailure, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = std::string(info.param.controller.name) + "_" +
                                                info.param.failure().endpoint.name;
                             for (char& ch : name) {
                                 // The cast to unsigned char keeps isalnum defined for chars with
                                 // negative values.
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

// Numbered messages on the application's incoming topic, written from before
// the controller exists until after it is built.
TEST(CommunicationGate, OnceOpenNothingIsLostOrDeliveredTwice) {
    const uint32_t domain = tovi_test::next_domain_id();
    DDSParticipantPtr robot = DDSParticipant::createParticipant("robot", 0, domain);
    DDSParticipantPtr participant = DDSParticipant::createParticipant(kApp, 0, domain);
    ASSERT_TRUE(robot && participant);
    // The robot publishes on the application's per-application outgoing topic before the
    // controller exists, so early samples find no reader.
    auto* relay =
        robot->create_publisher<CommMsgSimplePubSubType>("CommMsgFromApp_Out_<" + kApp + ">", 0);
    ASSERT_NE(relay, nullptr);
    std::atomic<int> written{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) {
            auto message = boost::make_shared<CommMsgSimple>();
            message->app_id("other");
            // Each message carries the count of messages written so far, so delivered numbers must
            // run consecutively if nothing is lost or repeated.
            message->message(std::to_string(written.load()));
            // Not written while no reader is matched: the number is kept.
            if (relay->publish(message)) ++written;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    // Built while the writer runs, so messages keep arriving across the moment the gate opens.
    auto communication =
        boost::make_shared<CommunicationController>(kApp, participant, false, json::object());
    // How many messages had been written when construction returned; the first delivered number is
    // compared with it.
    const int written_when_built = written;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    writer.join();
    const int last = written - 1;
    // last is the number of the final message. With 40 written at construction and 55 by the stop,
    // last is 54. The check needs last above 40, that is, at least two messages written after
    // construction.
    ASSERT_GT(last, written_when_built);

    std::vector<int> delivered;
    // Polls until the last number arrives or 5 s pass. An empty read sleeps 1 ms instead of
    // spinning.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((delivered.empty() || delivered.back() != last) &&
           std::chrono::steady_clock::now() < deadline) {
        if (auto message = communication->msgfromserver_get_data()) {
            delivered.push_back(std::stoi(message->message()));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_FALSE(delivered.empty());
    EXPECT_EQ(delivered.back(), last);
    // The message being written when the construction ended is counted only
    // once its publish returns: it may have arrived before the gate opened.
    EXPECT_LE(delivered.front(), written_when_built + 1)
        << "a message after the construction is lost";
    // Consecutive numbers from the first delivered to the last show that nothing arriving after
    // the gate opened was lost or repeated.
    for (size_t i = 1; i < delivered.size(); ++i) {
        ASSERT_EQ(delivered[i], delivered[i - 1] + 1)
            << "lost or repeated after " << delivered[i - 1];
    }
    // Once the last message is taken, nothing is left pending, so no duplicate waits behind it.
    EXPECT_FALSE(communication->msgfromserver_check_new_data());
}

}  // namespace
