// The module kit on one participant: servers that answer later, the client
// that forwards commands, and typed writers and readers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "domain_ids.hpp"
#include "modules/module.hpp"

using namespace robot_bridge_sim;
using std::chrono::milliseconds;

namespace {

using Server = ServiceServer<TestServiceReqPubSubType, TestServiceRespPubSubType>;
using Client = ServiceClient<TestServiceReqPubSubType, TestServiceRespPubSubType>;
using SteadyClock = std::chrono::steady_clock;

// Fixture that puts a module context on one participant in its own domain. Members are built in
// declaration order and each uses ones declared above it (events writes to out, peers reports to
// events, scheduler reads clock, ctx takes all of them), so that order must be kept.
struct ModuleKit : ::testing::Test {
    // Events are written here as JSON; the malformed-sample test rewinds and reads this file back,
    // and TearDown closes it.
    std::FILE* out = std::tmpfile();
    Events events{OutputFormat::json, out};
    Peers peers{events, [](const std::string&) {}};
    SimClock clock{0.0};
    Scheduler scheduler{clock};
    RobotModel robot{Json::parse(R"({"start_pose": [0, 0, 0]})"),
                     Json::parse(R"({"bounds": [-1, -1, 1, 1], "walls": [], "obstacles": []})")};
    ddsplain::Participant participant{tovi_test::next_domain_id(), "kit", 0, &peers,
                                      eprosima::fastdds::dds::StatusMask::none()};
    ModuleContext ctx{participant.get(),
                      events,
                      peers,
                      robot,
                      clock,
                      scheduler,
                      [](std::function<void()> f) { f(); },
                      [](const std::function<void()>& record, std::function<void()> f) {
                          record();
                          f();
                      }};
    // Threads started by server handlers; TearDown joins them before closing out, so none is still
    // running when the fixture goes away.
    std::vector<std::thread> helpers;

    void SetUp() override { ASSERT_TRUE(participant); }
    void TearDown() override {
        for (auto& t : helpers) t.join();
        std::fclose(out);
    }

    TestServiceReq request(int32_t a, int32_t b) {
        TestServiceReq r;
        r.a(a);
        r.b(b);
        return r;
    }
};

}  // namespace

// Request (2, 3) gets its reply 150 ms later from a helper thread, while request (0, 7) is
// answered at once. So the sums arrive as 7 then 5, and the whole exchange takes at least 150 ms.
TEST_F(ModuleKit, ServerAnswersLaterFromAnotherThreadWhileItGoesOnServing) {
    auto server = ctx.server<TestServiceReqPubSubType, TestServiceRespPubSubType>(
        "svc", [this](Server::Call& call) {
            call.reply.sum(call.request.a() + call.request.b());
            if (call.request.a() != 0) {
                // Only calls with a nonzero a are deferred; the reply already holds the sum, and
                // the helper thread sends it later.
                auto later = call.later();
                helpers.emplace_back([later] {
                    std::this_thread::sleep_for(milliseconds(150));
                    EXPECT_TRUE(later->send());
                    EXPECT_FALSE(later->send()) << "a reply goes out once";
                });
            }
            return Answer{};
        });
    auto client = ctx.client<TestServiceReqPubSubType, TestServiceRespPubSubType>("svc");
    std::mutex m;
    std::vector<int32_t> sums;
    std::promise<void> both;
    // A null reply is recorded as -1; the second reply of either kind fulfils the promise.
    auto done = [&](const TestServiceResp* reply) {
        std::lock_guard<std::mutex> lock(m);
        sums.push_back(reply ? reply->sum() : -1);
        if (sums.size() == 2) both.set_value();
    };
    const auto start = SteadyClock::now();
    const int32_t slow = client->call(request(2, 3), milliseconds(3000), done);
    const int32_t fast = client->call(request(0, 7), milliseconds(3000), done);
    // Each call gets its own id, even when both go to the same server.
    EXPECT_NE(slow, fast);
    ASSERT_EQ(both.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(sums, (std::vector<int32_t>{7, 5})) << "the prompt reply is not held up";
    EXPECT_GE(SteadyClock::now() - start, milliseconds(150));
}

// No server answers on "nobody": after the 100 ms timeout the callback gets a null reply, and the
// client has seen no server.
TEST_F(ModuleKit, ClientReportsNoReplyWithinItsTimeout) {
    auto client = ctx.client<TestServiceReqPubSubType, TestServiceRespPubSubType>("nobody");
    std::promise<bool> got;
    const auto start = SteadyClock::now();
    client->call(request(1, 1), milliseconds(100),
                 [&](const TestServiceResp* reply) { got.set_value(reply != nullptr); });
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_FALSE(f.get());
    EXPECT_GE(SteadyClock::now() - start, milliseconds(100));
    EXPECT_EQ(client->servers(), 0);
}

TEST_F(ModuleKit, WriterReachesReaderAndOpeningFailuresNameTheTopic) {
    std::promise<int32_t> got;
    auto reader = ctx.reader<TestMessagePubSubType>(
        "ticks", [&](const TestMessage& m) { got.set_value(m.int1()); });
    auto writer = ctx.writer<TestMessagePubSubType>("ticks", robot_writer_qos());
    // The write waits until the reader has matched, so the sample is sent to a reader that is
    // already there.
    ASSERT_TRUE(writer->wait_for_reader(milliseconds(3000)));
    TestMessage m;
    m.int1(42);
    ASSERT_TRUE(writer->write(m));
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(f.get(), 42);
    // The name is held with another type.
    EXPECT_THROW(
        {
            try {
                ctx.writer<TwistPubSubType>("ticks");
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "cannot write 'ticks'");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(ctx.reader<TwistPubSubType>("ticks", [](const Twist&) {}), std::runtime_error);
}

// A raw-bytes writer on a second participant uses the type name "TestMessage", so the kit's reader
// receives bytes it cannot decode. The reader must report them as a malformed event and not pass
// them on.
TEST_F(ModuleKit, ReaderReportsWhatDoesNotDecodeAndNeedsItsTypeRegisteredChecked) {
    std::atomic<int> valid{0};
    auto reader = ctx.reader<TestMessagePubSubType>("ticks", [&](const TestMessage&) { ++valid; });
    // Another participant: this one knows "TestMessage" as the checked type.
    ddsplain::Participant other{participant->get_domain_id(), "raw"};
    ddsplain::WriterHolder raw(
        other.get(), "ticks",
        ddsplain::fdds::TypeSupport(new ddsplain::RawBytesType("TestMessage")),
        ddsplain::writer_qos());
    ASSERT_TRUE(raw.wait_for_reader(milliseconds(5000)));
    // Only four bytes, which the test expects not to decode as a TestMessage.
    ddsplain::RawBytesType::Bytes header_only{0x00, 0x01, 0x00, 0x00};
    ASSERT_TRUE(raw->write(&header_only));
    std::string printed;
    const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
    // Events are written asynchronously, so the output file is reread from the start every 10 ms
    // until the event shows up or 5 s pass.
    while (printed.find(R"("event":"malformed")") == std::string::npos &&
           SteadyClock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
        std::rewind(out);
        printed.clear();
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof(buf), out)) > 0;) printed.append(buf, n);
    }
    EXPECT_NE(printed.find(R"("event":"malformed","t":)"), std::string::npos) << printed;
    // The malformed event names the topic and counts one sample.
    EXPECT_NE(printed.find(R"("topic":"ticks","count":1)"), std::string::npos) << printed;
    EXPECT_EQ(valid, 0);

    // A type registered before without the check cannot serve a reader.
    ddsplain::Writer<TwistPubSubType> plain(participant.get(), "twists");
    ASSERT_TRUE(plain);
    EXPECT_THROW(
        {
            try {
                ctx.reader<TwistPubSubType>("more_twists", [](const Twist&) {});
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(),
                             "cannot check what arrives on 'more_twists': its type was "
                             "registered before without the check");
                throw;
            }
        },
        std::runtime_error);
}

namespace {

// A module whose task runs while its controller is enabled.
struct PeriodicModule : RobotModule {
    PeriodicModule(Scheduler& scheduler, int& fired, int& started) : RobotModule("sensors") {
        // Period 10 ms; fired counts task runs, and started counts how often the task is started.
        every_while_enabled(
            scheduler, milliseconds(10), [&fired] { ++fired; }, [&started] { ++started; });
    }
};

}  // namespace

// Trace: nothing runs before any enabling. Enabling a, b and a again and registering c starts the
// task once, and 30 ms gives 3 runs. a leaving keeps b's enabling alive, and c leaving changes
// nothing, so 10 ms makes 4. b leaving removes the task. A new enabling by c starts it a second
// time.
TEST(ModuleKitPeriodic, RunsFromTheFirstEnablingUntilTheLastApplicationLeaves) {
    SimClock clock{0.0};
    Scheduler scheduler{clock};
    int fired = 0, started = 0;
    PeriodicModule module(scheduler, fired, started);
    EXPECT_EQ(scheduler.size(), 0u);
    EXPECT_EQ(scheduler.step(milliseconds(50)), 0u);

    module.notify_enabled("a");
    module.notify_enabled("b");
    module.notify_enabled("a");
    // Registering alone neither starts the task nor adds a second one.
    module.notify_registered("c");
    EXPECT_EQ(started, 1);
    EXPECT_EQ(scheduler.size(), 1u);
    scheduler.step(milliseconds(30));
    EXPECT_EQ(fired, 3);

    module.notify_left("a");
    module.notify_left("c");  // never enabled it
    scheduler.step(milliseconds(10));
    EXPECT_EQ(fired, 4);
    module.notify_left("b");
    EXPECT_EQ(scheduler.size(), 0u);
    scheduler.step(milliseconds(30));
    EXPECT_EQ(fired, 4);

    module.notify_enabled("c");
    EXPECT_EQ(started, 2);
    scheduler.step(milliseconds(10));
    EXPECT_EQ(fired, 5);
}
