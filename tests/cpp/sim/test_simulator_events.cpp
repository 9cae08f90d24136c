// The simulator's events follow the order in which samples and requests
// arrived, even while the thread that acts on them is busy; a control command
// then runs only after what the samples make the robot do.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "domain_ids.hpp"
#include "names.hpp"
#include "simulator.hpp"

using namespace robot_bridge_sim;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Events printed to a file that the test reads while they are written.
struct EventFile {
    // mkstemp needs the trailing XXXXXX and rewrites them in place, which is why the buffer must
    // be writable.
    std::string path = testing::TempDir() + "sim_events_XXXXXX";
    std::FILE* out = nullptr;
    std::unique_ptr<Events> events;

    EventFile() {
        // If mkstemp or fdopen fails, `events` stays null, so the bool conversion is false and the
        // tests that assert on it stop early.
        const int fd = ::mkstemp(path.data());
        if (fd >= 0) out = ::fdopen(fd, "w");
        if (out) events = std::make_unique<Events>(OutputFormat::json, out);
    }
    ~EventFile() {
        // The Events object is destroyed before the stream it writes to is closed.
        events.reset();
        if (out) std::fclose(out);
        std::remove(path.c_str());
    }
    explicit operator bool() const { return events != nullptr; }

    // Rereads the whole file and parses each line as one JSON event.
    std::vector<Json> printed() const {
        std::vector<Json> lines;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
        return lines;
    }

    /// The index of the first event from `since` on for which `match` holds,
    /// waiting for it.
    size_t wait_for(const std::function<bool(const Json&)>& match, size_t since = 0) const {
        // Polls every 5 ms for up to 10 s. On timeout it records a failure with every event seen
        // and returns lines.size(), an index later than any event.
        const auto deadline = std::chrono::steady_clock::now() + seconds(10);
        for (;;) {
            const auto lines = printed();
            for (size_t i = since; i < lines.size(); ++i) {
                if (match(lines[i])) return i;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no such event in:\n" << Json(lines).dump(1);
                return lines.size();
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
    }
};

using RegisterClient = ServiceClient<RegisterAppReqPubSubType, RegisterAppRespPubSubType>;

struct SimulatorEvents : ::testing::Test {
    EventFile file;
    int wake[2] = {-1, -1};
    Options options;
    std::unique_ptr<Simulator> sim;
    std::unique_ptr<ddsplain::Participant> peer;

    void SetUp() override {
        ASSERT_TRUE(file);
        // Both ends of a non-blocking pipe go to the simulator; they are closed in TearDown only
        // after the simulator is destroyed.
        ASSERT_EQ(::pipe2(wake, O_CLOEXEC | O_NONBLOCK), 0);
        // The simulator and the peer participant share this domain.
        options.domain = tovi_test::next_domain_id();
        // Started, but its main loop never runs: a main thread that is busy
        // for as long as the test lasts.
        sim = std::make_unique<Simulator>(options, *file.events, wake[0], wake[1]);
        sim->start();
        peer = std::make_unique<ddsplain::Participant>(options.domain, "peer");
        ASSERT_TRUE(*peer);
    }

    // The peer is destroyed before the simulator, and the pipe ends are closed after both are
    // gone.
    void TearDown() override {
        peer.reset();
        sim.reset();
        for (int fd : wake) {
            if (fd >= 0) ::close(fd);
        }
    }

    template <class Ttop>
    void publish(const std::string& topic, const typename Ttop::type& sample) {
        // Each call creates its own writer, which waits up to 10 s for a reader before it writes.
        ddsplain::Writer<Ttop> writer(peer->get(), topic, robot_writer_qos());
        ASSERT_TRUE(writer.wait_for_reader(milliseconds(10000)));
        ASSERT_TRUE(writer.write(sample));
        // Kept until the reader has it: the reader may match the writer only
        // after the writer matched it and wrote, and gets the sample then.
        ASSERT_TRUE(writer.wait_for_acks(milliseconds(10000)));
    }

    /// Registers an application and waits for the reply.
    void register_app() {
        RegisterClient client(peer->get(), names::kRegisterService);
        RegisterAppReq req;
        req.app_id("app");
        req.app_token(7);
        req.action(REGISTER);
        req.tovi_dds_version("0.5.0");
        std::promise<bool> replied;
        client.call(req, milliseconds(10000),
                    [&](const RegisterAppResp* r) { replied.set_value(r && r->result()); });
        auto f = replied.get_future();
        ASSERT_EQ(f.wait_for(seconds(15)), std::future_status::ready);
        ASSERT_TRUE(f.get());
    }

    /// The result of a `status` command.
    Json status() {
        // The command's output is the last printed event, and its "result" field is returned, or
        // null if nothing was printed.
        sim->execute("status");
        const auto lines = file.printed();
        EXPECT_FALSE(lines.empty());
        return lines.empty() ? Json() : lines.back().value("result", Json());
    }
};

struct Case {
    const char* name;
    // The name of the event that the sample must print.
    const char* event;
    std::function<void(SimulatorEvents&)> send;
    // What `status` shows once the sample has been acted on.
    std::function<bool(const Json& status)> taken;
};

Twist drive() {
    Twist t;
    t.linear().x(0.5);
    t.time(10);
    return t;
}

NavigationGoal goal() {
    NavigationGoal g;
    g.x(1);
    g.y(0);
    return g;
}

ArmJointsGoal arm_goal() {
    ArmJointsGoal g;
    g.arm_name("left_arm");
    g.joints_names({"elbow"});
    g.joints_goals({1.0});
    return g;
}

// Each case publishes one sample and checks its effect in the status: the commanded velocity, a
// navigation goal that is set, or an active joints planner.
const Case kCases[] = {
    {"motion", "cmd_vel",
     [](SimulatorEvents& t) { t.publish<TwistPubSubType>(names::kCmdVelTopic, drive()); },
     [](const Json& s) { return s["robot"]["velocity"]["linear_x"] == 0.5; }},
    {"navigation", "nav_goal",
     [](SimulatorEvents& t) {
         t.publish<NavigationGoalPubSubType>(names::kNavigationGoalTopic, goal());
     },
     [](const Json& s) { return !s["modules"]["navigation"]["goal"].is_null(); }},
    {"arms", "arm_joints_goal",
     [](SimulatorEvents& t) { t.publish<ArmJointsGoalPubSubType>("ArmJointsGoal", arm_goal()); },
     [](const Json& s) { return s["modules"]["arms"]["planners"]["joints"]["active"] == true; }},
};

}  // namespace

TEST_F(SimulatorEvents, FollowTheOrderOfReceptionWhileTheMainThreadIsBusy) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Only events printed after this mark count, so earlier cases cannot satisfy this one.
        const size_t mark = file.printed().size();
        c.send(*this);
        const size_t sample =
            file.wait_for([&](const Json& e) { return e["event"] == c.event; }, mark);
        register_app();
        const size_t request = file.wait_for(
            [&](const Json& e) {
                return e["event"] == "request" && e["service"] == names::kRegisterService;
            },
            mark);
        // Event indices follow print order, so the sample's event must come before the
        // registration request's.
        EXPECT_LT(sample, request) << "the sample arrived first";
        // `status` runs on the test thread after both events, and must already see the sample's
        // effect.
        EXPECT_TRUE(c.taken(status())) << "a command comes after what was printed before it";
    }
}

TEST(ServerEvents, ARequestIsPrintedWhileTheHandlerIsBusyWithAnEarlierOne) {
    using Server = ServiceServer<TestServiceReqPubSubType, TestServiceRespPubSubType>;
    using Client = ServiceClient<TestServiceReqPubSubType, TestServiceRespPubSubType>;
    EventFile file;
    ASSERT_TRUE(file);
    Events& events = *file.events;
    Peers peers(events, [](const std::string&) {});
    ddsplain::Participant participant(tovi_test::next_domain_id(), "kit", 0, &peers,
                                      eprosima::fastdds::dds::StatusMask::none());
    ASSERT_TRUE(participant);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The handler holds the call with a == 1 until `release` is set, so the request with a == 2 is
    // still queued behind it.
    Server server(
        participant.get(), "svc", events, peers,
        [&](const TestServiceReq& r, const Requester&) {
            print_request(events, "svc", "primary", r, "peer");
        },
        [&](Server::Call& call) {
            if (call.request.a() == 1) released.wait_for(seconds(15));
            call.reply.sum(call.request.a() + call.request.b());
            return Answer{};
        },
        [](const TestServiceReq&, const Requester&, const TestServiceResp&, const Delivery&) {},
        milliseconds(500));
    ASSERT_TRUE(server.ok());
    Client client(participant.get(), "svc");
    std::promise<void> both;
    std::atomic<int> replies{0};
    // Counts replies from both calls; each must be non-null, and the second one to arrive fulfils
    // `both`.
    auto done = [&](const TestServiceResp* r) {
        EXPECT_NE(r, nullptr);
        if (++replies == 2) both.set_value();
    };
    TestServiceReq first, second;
    first.a(1);
    second.a(2);
    client.call(first, milliseconds(20000), done);
    client.call(second, milliseconds(20000), done);
    // The handler still holds the first one.
    file.wait_for([](const Json& e) { return e["event"] == "request" && e["request"]["a"] == 2; });
    release.set_value();
    EXPECT_EQ(both.get_future().wait_for(seconds(15)), std::future_status::ready);
}
