// The inbound road end to end: TestMessage samples from a peer participant
// reach Python callables through the fixture controller's subscribers, slots
// and listeners, at the application's polls only.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "dds_plain.hpp"
#include "domain_ids.hpp"
#include "embedded_python.hpp"
#include "exceptions/tovi_exception.hpp"
#include "inbound_fixture.hpp"

using namespace app_test;
using ddsinterface::DDSParticipant;
using ddsinterface::DDSParticipantPtr;
using ddsinterface::DDSPublisher;
using inbound_fixture::FixtureController;
using inbound_fixture::kLatestTopic;
using inbound_fixture::kQueueTopic;

namespace {

typedef DDSPublisher<TestMessagePubSubType> Publisher;

bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class InboundRoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        _domain = tovi_test::next_domain_id();
        _app = DDSParticipant::createParticipant("app", 0, _domain);
        _peer = DDSParticipant::createParticipant("peer", 0, _domain);
        ASSERT_TRUE(_app && _peer);
        ns =
            run("import inbound_fixture\ncalls = []\n"
                "def record(text, n):\n    calls.append((text, n))\n");
    }
    void TearDown() override {
        run("calls = []\nctrl = None\n");
        controller.reset();
    }

    // A peer writer; with WAIT_ACK a publish returns once the controller's
    // reader has acknowledged the sample, which it does after storing it.
    Publisher* publisher(const std::string& topic,
                         uint32_t config = ddsinterface::config_publisher::WAIT_ACK) {
        return _peer->create_publisher<TestMessagePubSubType>(topic, config);
    }
    static void publish(Publisher* pub, const std::string& text, int32_t n) {
        auto sample = boost::make_shared<TestMessage>();
        sample->str1(text);
        sample->int1(n);
        pub->publish(sample);
    }
    // The controller, shared with Python as `ctrl`.
    void make_controller(const json& extra_info = json::object()) {
        controller = boost::make_shared<FixtureController>("test_app", _app, false, extra_info);
        ns["ctrl"] = py::object(controller);
    }
    void make_matched_controller(Publisher* pub, const json& extra_info = json::object()) {
        make_controller(extra_info);
        ASSERT_TRUE(wait_until([&] { return pub->has_subscribers(); }));
    }
    // Publishes on the latest topic and waits until the controller stored it.
    void publish_stored(Publisher* pub, const std::string& text, int32_t n, FixtureController* to) {
        const inbound::Seq before = to->latest_seq();
        publish(pub, text, n);
        ASSERT_TRUE(wait_until([&] { return to->latest_seq() > before; }));
    }
    // Judged at the application's participant, not by the peer's writer: the
    // writer learns that the reader was deleted only later, over the
    // loopback (and with in-process delivery on, Fast DDS at times never told
    // it, about once in 200 runs).
    bool app_holds_subscriber(const std::string& topic) {
        return _app->get_subscriber<TestMessagePubSubType>(topic) != nullptr;
    }
    std::string calls() { return py::extract<std::string>(py::str(ns["calls"]))(); }
    void poll() { run("ctrl._check_listeners()\n"); }

    boost::shared_ptr<FixtureController> controller;
    py::object ns;
    uint32_t _domain = 0;
    DDSParticipantPtr _app;

  private:
    DDSParticipantPtr _peer;
};

TEST_F(InboundRoadTest, ListenerFiresAtThePollAfterASampleAndNotBefore) {
    Publisher* pub = publisher(kLatestTopic);
    make_matched_controller(pub);
    run("ctrl.create_listener('l', record)\n");
    poll();
    EXPECT_EQ(calls(), "[]");

    publish_stored(pub, "a", 1, controller.get());
    EXPECT_EQ(calls(), "[]");  // stored, and no Python ran on the DDS thread
    poll();
    EXPECT_EQ(calls(), "[('a', 1)]");
    poll();
    controller->check_fast_listeners();
    EXPECT_EQ(calls(), "[('a', 1)]");
}

TEST_F(InboundRoadTest, BurstBetweenTwoPollsCostsOneCallWithTheNewestSample) {
    Publisher* pub = publisher(kLatestTopic);
    make_matched_controller(pub);
    run("ctrl.create_listener('l', record)\n");
    for (int32_t n = 1; n <= 5; ++n) publish(pub, "b", n);
    ASSERT_TRUE(wait_until([&] { return controller->latest_seq() == 5; }));
    poll();
    EXPECT_EQ(calls(), "[('b', 5)]");
    // A listener created after the burst still gets the sample that is there.
    run("ctrl.create_listener('m', lambda t, n: record('m' + t, n))\n");
    poll();
    EXPECT_EQ(calls(), "[('b', 5), ('mb', 5)]");
}

TEST_F(InboundRoadTest, SampleWrittenBeforeTheControllerExistedIsDelivered) {
    // Another reader takes it; the bridge's writer keeps it for late readers,
    // whose subscriber may hold it before the controller has set its callback.
    DDSParticipantPtr witness = DDSParticipant::createParticipant("witness", 0, _domain);
    witness->create_subscriber<TestMessagePubSubType>(kLatestTopic, 0);
    ddsplain::Participant bridge(_domain, "bridge");
    ddsplain::Writer<TestMessagePubSubType> writer(bridge.get(), kLatestTopic);
    ASSERT_TRUE(writer.wait_for_reader(std::chrono::seconds(5)));
    TestMessage early;
    early.str1("early");
    early.int1(7);
    ASSERT_TRUE(writer.write(early));
    make_controller();
    EXPECT_TRUE(controller->wait_for_data());
    EXPECT_EQ(py::extract<std::string>(py::str(controller->latest()))(), "('early', 7)");
    run("ctrl.create_listener('l', record)\n");
    poll();
    EXPECT_EQ(calls(), "[('early', 7)]");
}

TEST_F(InboundRoadTest, WaitForSampleEndsAtTheFirstRoundAfterANewSample) {
    using clock = std::chrono::steady_clock;
    Publisher* pub = publisher(kLatestTopic);
    make_matched_controller(pub);
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        publish(pub, "late", 1);
    });
    auto start = clock::now();
    EXPECT_TRUE(controller->wait_for_latest(0));
    EXPECT_GE(clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_LT(clock::now() - start, std::chrono::milliseconds(900));
    late.join();
    // Only what comes after `since` counts.
    start = clock::now();
    EXPECT_FALSE(controller->wait_for_latest(controller->latest_seq()));
    EXPECT_GE(clock::now() - start, std::chrono::milliseconds(1000));
}

TEST_F(InboundRoadTest, ListenerThatDeletesItselfEndsThePollSafely) {
    Publisher* pub = publisher(kLatestTopic);
    make_matched_controller(pub);
    run("ctrl.create_listener('l', lambda t, n: (record(t, n), ctrl.delete_listener('l')))\n");
    publish_stored(pub, "a", 1, controller.get());
    poll();
    publish_stored(pub, "b", 2, controller.get());
    poll();
    EXPECT_EQ(calls(), "[('a', 1)]");
    run("ctrl.create_listener('l', record)\n");  // the name is free again
    poll();
    EXPECT_EQ(calls(), "[('a', 1), ('b', 2)]");
}

// What dropping the application handle does to its controllers: their
// endpoints go while a listener of theirs runs.
TEST_F(InboundRoadTest, ListenerWhoseCallbackShutsItsControllerDown) {
    Publisher* pub = publisher(kLatestTopic);
    make_matched_controller(pub);
    run("ctrl.create_listener('l', lambda t, n: (record(t, n), ctrl.shutdown()))\n");
    publish_stored(pub, "a", 1, controller.get());
    ASSERT_TRUE(app_holds_subscriber(kLatestTopic));
    poll();
    EXPECT_EQ(calls(), "[('a', 1)]");
    // The subscribers are gone; what was stored stays readable.
    EXPECT_FALSE(app_holds_subscriber(kLatestTopic));
    EXPECT_EQ(py::extract<std::string>(py::str(controller->latest()))(), "('a', 1)");
    poll();
    EXPECT_EQ(calls(), "[('a', 1)]");
}

TEST_F(InboundRoadTest, ListenerWhoseCallbackDropsItsControllerKeepsItUntilThePollEnds) {
    Publisher* pub = publisher(kLatestTopic);
    make_matched_controller(pub);
    FixtureController* raw = controller.get();
    controller.reset();  // Python's `ctrl` is the only holder now
    run("alive = []\n"
        "def drop(t, n):\n"
        "    global ctrl\n"
        "    record(t, n)\n"
        "    ctrl = None\n"
        "    alive.append(inbound_fixture.alive())\n"
        "ctrl.create_listener('l', drop)\n"
        "ctrl.create_listener('m', record)\n");
    publish_stored(pub, "a", 1, raw);
    ASSERT_TRUE(app_holds_subscriber(kLatestTopic));
    raw->check_listeners();  // as the framework polls: nothing else holds it
    EXPECT_EQ(calls(), "[('a', 1), ('a', 1)]");
    EXPECT_EQ(py::extract<std::string>(py::str(ns["alive"]))(), "[1]");
    EXPECT_EQ(FixtureController::alive(), 0);
    // Its subscribers went with it.
    EXPECT_FALSE(app_holds_subscriber(kLatestTopic));
}

TEST_F(InboundRoadTest, SamplesArrivingWhilePollingAreSeenNewestFirstAndNeverTwice) {
    Publisher* pub = publisher(kLatestTopic);
    make_matched_controller(pub);
    run("seen = []\npolls = [0]\nctrl.create_listener('l', lambda t, n: seen.append(n))\n");
    constexpr int32_t kSamples = 300;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int32_t n = 1; n <= kSamples; ++n) publish(pub, "s", n);
        done = true;
    });
    while (!done) run("ctrl._check_listeners()\npolls[0] += 1\n");
    writer.join();
    ASSERT_TRUE(wait_until([&] { return controller->latest_seq() == kSamples; }));
    poll();
    const py::object result =
        run("ordered = all(a < b for a, b in zip(seen, seen[1:]))\n"
            "last = seen[-1]\n"
            "fewer = len(seen) <= polls[0] + 1\n");
    EXPECT_TRUE(py::extract<bool>(result["ordered"])());
    EXPECT_EQ(py::extract<int>(result["last"])(), kSamples);
    EXPECT_TRUE(py::extract<bool>(result["fewer"])());
}

TEST_F(InboundRoadTest, QueueDeliversEverySampleInOrderAndReportsADroppedBurstOnce) {
    Publisher* pub = publisher(kQueueTopic);
    make_matched_controller(pub, {{"queue_capacity", 4}});
    run("ctrl.create_queue_listener('q', record)\n");
    for (int32_t n = 1; n <= 6; ++n) publish(pub, "q", n);
    ASSERT_TRUE(wait_until(
        [&] { return controller->queue_seq() == 4 && controller->queue_dropped() == 2; }));
    poll();
    EXPECT_EQ(calls(), "[('q', 1), ('q', 2), ('q', 3), ('q', 4)]");
    poll();
    publish(pub, "q", 7);
    ASSERT_TRUE(wait_until([&] { return controller->queue_seq() == 5; }));
    poll();
    EXPECT_EQ(calls(), "[('q', 1), ('q', 2), ('q', 3), ('q', 4), ('q', 7)]");
    EXPECT_EQ(py::extract<std::string>(py::str(controller->drop_reports()))(), "[2]");
}

TEST_F(InboundRoadTest, QueueCallbackThatRaisesLeavesTheRestForTheNextPoll) {
    Publisher* pub = publisher(kQueueTopic);
    make_matched_controller(pub);
    run("def picky(t, n):\n"
        "    record(t, n)\n"
        "    if n == 2:\n"
        "        raise ValueError(n)\n"
        "ctrl.create_queue_listener('q', picky)\n");
    for (int32_t n = 1; n <= 3; ++n) publish(pub, "q", n);
    ASSERT_TRUE(wait_until([&] { return controller->queue_seq() == 3; }));
    EXPECT_THROW(controller->check_listeners(), py::error_already_set);
    EXPECT_EQ(take_python_error(), "ValueError");
    EXPECT_EQ(calls(), "[('q', 1), ('q', 2)]");
    controller->check_listeners();
    EXPECT_EQ(calls(), "[('q', 1), ('q', 2), ('q', 3)]");
}

TEST_F(InboundRoadTest, QueueDropsWhatArrivesBeforeTheControllerIsReady) {
    Publisher* pub = publisher(kQueueTopic);
    make_matched_controller(pub, {{"ready", false}});
    run("ctrl.create_queue_listener('q', record)\n");
    publish(pub, "early", 1);
    publish(pub, "early", 2);
    controller->open_queue();
    publish(pub, "q", 3);
    ASSERT_TRUE(wait_until([&] { return controller->queue_seq() == 1; }));
    poll();
    EXPECT_EQ(calls(), "[('q', 3)]");
    EXPECT_EQ(controller->queue_dropped(), 0u);  // refused, not a full queue
}

TEST_F(InboundRoadTest, TopicNamesAreFreeAgainOnceTheControllerIsGone) {
    make_controller();
    // Its topics are taken on this participant, and without one nothing opens.
    for (const DDSParticipantPtr& participant : {_app, DDSParticipantPtr()}) {
        EXPECT_THROW(FixtureController("test_app", participant, false, json::object()),
                     ToviControllerException);
    }
    EXPECT_EQ(FixtureController::alive(), 1);
    run("ctrl = None\n");
    controller.reset();
    EXPECT_EQ(FixtureController::alive(), 0);
    make_controller();
}

}  // namespace
