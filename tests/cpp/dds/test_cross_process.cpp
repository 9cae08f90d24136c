// What only the transport shows: a peer in another process (dds_test_peer).
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "dds_constants.hpp"
#include "dds_interface.hpp"
#include "detail/endpoint_common.hpp"
#include "dds_test_support.hpp"
#include "domain_ids.hpp"

using namespace ddsinterface;
using namespace tovi_test;

namespace {

struct Sample {
    size_t size = 0;
    uint64_t checksum = 0;
    std::string format;
};

/// Parses a peer's "sample SIZE CHECKSUM FORMAT" line.
bool parse_sample(const std::string& line, Sample& s) {
    std::istringstream in(line);
    std::string word;
    return static_cast<bool>(in >> word >> s.size >> s.checksum >> s.format);
}

boost::shared_ptr<CompressedImage> image(size_t size, const std::string& format,
                                         uint32_t seed = 1) {
    auto img = boost::make_shared<CompressedImage>();
    img->format(format);
    img->data(pattern(size, seed));
    return img;
}

std::string str(uint32_t v) {
    return std::to_string(v);
}

/// A publisher of log records on `topic` in this process, once a reader of
/// another process has matched it; null when it was not made or not matched.
struct MatchedLogPublisher {
    MatchedLogPublisher(uint32_t domain, const std::string& topic, uint32_t flags)
        : participant(
              DDSParticipant::createParticipant("app", config_participant::DEFAULT, domain)) {
        if (participant) pub = participant->create_publisher<LogRecordPubSubType>(topic, flags);
        if (pub != nullptr && !wait_until([&] { return pub->has_subscribers(); }, Millis(5000)))
            pub = nullptr;
    }
    DDSParticipantPtr participant;
    DDSPublisher<LogRecordPubSubType>* pub = nullptr;
};

boost::shared_ptr<LogRecord> log_record(const std::string& message) {
    auto record = boost::make_shared<LogRecord>();
    record->message(message);
    return record;
}

}  // namespace

TEST(CrossProcess, WaitAckFailsWhileTheReaderProcessIsStopped) {
    const uint32_t domain = next_domain_id();
    PeerProcess reader({"sub", str(domain), "acked", str(config_subscriber::DEFAULT)});
    ASSERT_FALSE(reader.wait_line("ready").empty());
    auto participant =
        DDSParticipant::createParticipant("writer", config_participant::DEFAULT, domain);
    auto* pub = participant->create_publisher<CompressedImagePubSubType>(
        "acked", config_publisher::WAIT_ACK);
    ASSERT_NE(pub, nullptr);
    ASSERT_TRUE(wait_until([&] { return pub->has_subscribers(); }, Millis(5000)));

    EXPECT_TRUE(pub->publish(image(10, "first")));
    EXPECT_FALSE(reader.wait_line("sample").empty());

    reader.stop();
    const auto start = SteadyClock::now();
    EXPECT_FALSE(pub->publish(image(10, "unacked")));
    EXPECT_GE(elapsed_ms(start), 900);
    EXPECT_LT(elapsed_ms(start), 2500);

    reader.signal(SIGCONT);
    // The sample stayed written: the reader receives it once it runs again.
    Sample s;
    ASSERT_TRUE(parse_sample(reader.wait_line("sample", Millis(6000)), s));
    EXPECT_EQ(s.format, "unacked");
    EXPECT_TRUE(pub->publish(image(10, "third")));
}

TEST(CrossProcess, MegabyteImageCrossesTheSmallDatagramTransportOnlyWithBigMsg) {
    const uint32_t domain = next_domain_id();
    PeerProcess big_reader({"sub", str(domain), "camera", str(config_subscriber::BIG_MSG)});
    PeerProcess small_reader({"sub", str(domain), "camera", str(config_subscriber::DEFAULT)});
    ASSERT_FALSE(big_reader.wait_line("ready").empty());
    ASSERT_FALSE(small_reader.wait_line("ready").empty());
    auto participant =
        DDSParticipant::createParticipant("camera", config_participant::DEFAULT, domain);
    auto* big_pub = participant->create_publisher<CompressedImagePubSubType>(
        "camera", config_publisher::BIG_MSG);
    auto* small_pub = participant->create_publisher<CompressedImagePubSubType>(
        "camera_small", config_publisher::DEFAULT);
    PeerProcess small_topic_reader(
        {"sub", str(domain), "camera_small", str(config_subscriber::BIG_MSG)});
    ASSERT_TRUE(big_pub && small_pub);
    ASSERT_TRUE(wait_until(
        [&] { return big_pub->has_subscribers() && small_pub->has_subscribers(); }, Millis(5000)));

    const auto frame = image(1 << 20, "jpeg", 7);
    EXPECT_FALSE(small_pub->publish(frame)) << "the preallocated writer refuses it";
    const auto start = SteadyClock::now();
    ASSERT_TRUE(big_pub->publish(frame));
    Sample s;
    ASSERT_TRUE(parse_sample(big_reader.wait_line("sample", Millis(30000)), s));
    std::printf("1 MiB frame arrived after %.0f ms\n", elapsed_ms(start));
    EXPECT_EQ(s.size, frame->data().size());
    EXPECT_EQ(s.checksum, checksum(frame->data()));
    EXPECT_EQ(s.format, "jpeg");
    // The preallocated reader drops it; a frame within its size still gets through.
    ASSERT_TRUE(big_pub->publish(image(200, "small")));
    ASSERT_TRUE(parse_sample(small_reader.wait_line("sample", Millis(5000)), s));
    EXPECT_EQ(s.format, "small");
    EXPECT_EQ(s.size, 200u);
}

TEST(CrossProcess, ClientFollowsServerProcessesThatComeAndGo) {
    const uint32_t domain = next_domain_id();
    auto participant =
        DDSParticipant::createParticipant("client", config_participant::DEFAULT, domain);
    auto request = boost::make_shared<TestServiceReq>();
    request->a(40);
    request->b(2);
    DDSClient<TestServiceReqPubSubType, TestServiceRespPubSubType>* client = nullptr;
    {
        PeerProcess server({"serve", str(domain), "svc"});
        ASSERT_FALSE(server.wait_line("ready").empty());
        client = participant->create_client<TestServiceReqPubSubType, TestServiceRespPubSubType>(
            "svc", 0);
        ASSERT_NE(client, nullptr);
        auto reply = client->call(request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->sum(), 42);

        server.kill_now();
        const auto killed = SteadyClock::now();
        // The lease is 3 s, announced every second.
        ASSERT_TRUE(wait_until([&] { return !client->is_ready(); }, Millis(6000)));
        std::printf("client not ready %.0f ms after the server was killed\n", elapsed_ms(killed));
        EXPECT_LT(elapsed_ms(killed), 4500);
        const auto start = SteadyClock::now();
        EXPECT_FALSE(client->call(request));
        // Written, the request would have waited CLIENT_REPLY_WAIT_MS for a reply.
        EXPECT_LT(elapsed_ms(start), CLIENT_REPLY_WAIT_MS / 2)
            << "a call on a client that is not ready returns at once";
    }
    PeerProcess server({"serve", str(domain), "svc"});
    ASSERT_FALSE(server.wait_line("ready").empty());
    ASSERT_TRUE(wait_until([&] { return client->is_ready(); }, Millis(5000)));
    auto reply = client->call(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->sum(), 42);
}

TEST(CrossProcess, SubscribersComeAndGoWhileSamplesArrive) {
    const uint32_t domain = next_domain_id();
    PeerProcess writer({"pub", str(domain), "stream"});
    ASSERT_FALSE(writer.wait_line("ready").empty());
    auto participant =
        DDSParticipant::createParticipant("reader", config_participant::DEFAULT, domain);
    ASSERT_TRUE(participant);
    std::atomic<int> received{0};
    for (int round = 0; round < 10; ++round) {
        auto* sub = participant->create_subscriber<TestMessagePubSubType>(
            "stream", config_subscriber::DEFAULT);
        ASSERT_NE(sub, nullptr);
        const int before = received;
        sub->set_incoming_msg_callback([&](boost::shared_ptr<TestMessage>) { ++received; });
        ASSERT_TRUE(wait_until([&] { return received > before + 5; }, Millis(5000))) << round;
        // Deleted while the peer keeps writing: no callback may run afterwards.
        participant->delete_subscriber("stream");
    }
    const int after = received;
    std::this_thread::sleep_for(Millis(50));
    EXPECT_EQ(received, after);
}

namespace {

/// Watches one publisher through its probe points: counts the passes at each,
/// and holds the first thread at each point asked for until it is released.
/// Static, so that a Fast DDS thread still inside the probe never outlives it.
struct PublisherWatch {
    using Point = detail::ProbePoint;
    static constexpr int kPoints = static_cast<int>(Point::publisher_counted) + 1;
    static inline const void* publisher = nullptr;
    static inline std::atomic<bool> holding[kPoints];
    static inline std::atomic<bool> held[kPoints];
    static inline std::atomic<bool> released[kPoints];
    static inline std::atomic<int> passed[kPoints];

    static void install(const void* watched, std::initializer_list<Point> holds = {}) {
        for (int i = 0; i < kPoints; ++i) {
            holding[i] = held[i] = released[i] = false;
            passed[i] = 0;
        }
        for (Point p : holds) holding[index(p)] = true;
        publisher = watched;
        detail::probe = &probe;
    }
    static void uninstall() {
        detail::probe = nullptr;
        for (auto& r : released) r = true;
    }
    static bool wait_held(Point p, Millis timeout) {
        return wait_until([p] { return held[index(p)].load(); }, timeout);
    }
    static bool wait_passed(Point p, Millis timeout) {
        return wait_until([p] { return passed[index(p)] > 0; }, timeout);
    }
    static void release(Point p) { released[index(p)] = true; }

  private:
    static int index(Point p) { return static_cast<int>(p); }
    static void probe(const void* endpoint, Point point) {
        const int i = index(point);
        if (endpoint != publisher || i >= kPoints) return;
        ++passed[i];
        if (!holding[i] || held[i].exchange(true)) return;
        wait_until([i] { return released[i].load(); }, Millis(30000));
    }
};

/// How long after its burst the second log reader starts.
struct Joining {
    const char* name;
    Millis after;
};

void PrintTo(const Joining& joining, std::ostream* out) {
    *out << joining.name;
}

class BurstReaderThatFellBehind : public ::testing::TestWithParam<Joining> {};

}  // namespace

// A log reader whose receive buffer overflowed while its process stood still
// gets what it lost repaired from the writer's history: a reader that matches
// meanwhile must not take that history away from it, whether it comes while
// the burst may still be on its way or once it no longer can be.
TEST_P(BurstReaderThatFellBehind, GetsEveryRecordWhenAnotherReaderJoins) {
    const uint32_t domain = next_domain_id();
    // Debian's default cap of a receive buffer: a few hundred records.
    PeerProcess behind({"logsub", str(domain), "log", "212992"});
    ASSERT_FALSE(behind.wait_line("ready").empty());
    MatchedLogPublisher log(domain, "log", config_publisher::KEEP_BURST);
    ASSERT_NE(log.pub, nullptr);
    const auto publish = [&](const std::string& message) {
        return log.pub->publish(log_record(message));
    };
    ASSERT_TRUE(publish("start"));
    ASSERT_FALSE(behind.wait_line("record start").empty());

    behind.stop();
    constexpr int kRecords = 3000;
    for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(publish("r" + std::to_string(i)));
    std::this_thread::sleep_for(GetParam().after);
    PublisherWatch::install(log.pub);
    PeerProcess joining({"logsub", str(domain), "log", "0"});
    ASSERT_FALSE(joining.wait_line("ready").empty());
    // The paused reader stays matched (its lease is 30 s): the next count is the newcomer's.
    const bool matched =
        PublisherWatch::wait_passed(detail::ProbePoint::publisher_counted, Millis(10000));
    PublisherWatch::uninstall();
    ASSERT_TRUE(matched) << "the writer never matched the second reader";
    behind.signal(SIGCONT);

    std::vector<bool> got(kRecords, false);
    int missing = kRecords;
    const auto deadline = SteadyClock::now() + Millis(60000);
    while (missing > 0 && SteadyClock::now() < deadline) {
        const std::string line = behind.wait_line("record r", Millis(1000));
        if (line.empty()) continue;
        const int i = std::stoi(line.substr(std::string("record r").size()));
        if (i >= 0 && i < kRecords && !got[i]) {
            got[i] = true;
            --missing;
        }
    }
    EXPECT_EQ(missing, 0) << "records the reader that fell behind never got";
}

INSTANTIATE_TEST_SUITE_P(CrossProcess, BurstReaderThatFellBehind,
                         ::testing::Values(Joining{"AtOnce", Millis(0)},
                                           Joining{"OnceNoLongerOnItsWay",
                                                   Millis(ACK_WAIT_MS + 100)}),
                         [](const auto& info) { return std::string(info.param.name); });

// A new match clears what the readers matched before have had time to
// acknowledge; a sample written once that clear is decided is not part of it.
// Removed, it would be lost for a reader that missed its datagram, and the
// acknowledgement wait would find nothing left to wait for.
TEST(CrossProcess, SampleWrittenWhileAMatchClearsTheHistoryStays) {
    const uint32_t domain = next_domain_id();
    PeerProcess stopped({"logsub", str(domain), "cmd", "0"});
    ASSERT_FALSE(stopped.wait_line("ready").empty());
    MatchedLogPublisher log(domain, "cmd", config_publisher::WAIT_ACK);
    ASSERT_NE(log.pub, nullptr);
    auto* pub = log.pub;
    ASSERT_TRUE(pub->publish(log_record("first")));
    ASSERT_FALSE(stopped.wait_line("record first").empty());
    // No longer on its way: the next match clears the history.
    std::this_thread::sleep_for(Millis(ACK_WAIT_MS + 100));

    using W = PublisherWatch;
    using P = detail::ProbePoint;
    W::install(pub, {P::publisher_clearing, P::publisher_written});
    PeerProcess joining({"logsub", str(domain), "cmd", "0"});
    const bool held = W::wait_held(P::publisher_clearing, Millis(10000));
    bool acknowledged = false;
    std::thread publishing;
    if (held) {
        // Stopped for the wait below and the publish's acknowledgement wait:
        // well within the writer participant's lease (3 s) less its
        // announcement period (1 s). Longer, and on resuming the reader drops
        // the writer's participant and may never match the writer again
        // (Fast DDS 2.9 does not resend an announcement acknowledged before).
        stopped.stop();
        publishing = std::thread([&] { acknowledged = pub->publish(log_record("second")); });
        // Not written while the clear is held, unless the clear lets a publish through.
        W::wait_held(P::publisher_written, Millis(500));
        // The clear goes first, then the publish waits for acknowledgements.
        W::release(P::publisher_clearing);
        W::wait_passed(P::publisher_counted, Millis(5000));
    }
    W::uninstall();
    if (publishing.joinable()) publishing.join();
    stopped.signal(SIGCONT);
    ASSERT_TRUE(held);
    EXPECT_FALSE(acknowledged) << "acknowledged although the stopped reader received nothing";
    EXPECT_FALSE(stopped.wait_line("record second", Millis(10000)).empty());
}

// The lease of a bridge's reader that died ends on Fast DDS's event thread,
// and the reader of the bridge restarted meanwhile matches on a receive
// thread, while the clear of the first holds the publish lock. The match is
// counted, and the clear that holds the lock decides the match's clear too,
// by the match's rule. Decided by its own rule alone (a reader is matched
// again, so nothing goes), the command that the dead reader never
// acknowledged would stay for the new one.
TEST(CrossProcess, MatchWhileTheClearOfALeaseThatEndedHoldsTheLock) {
    const uint32_t domain = next_domain_id();
    PeerProcess dead({"sub", str(domain), "cmd", str(config_subscriber::DEFAULT)});
    ASSERT_FALSE(dead.wait_line("ready").empty());
    // Its participant now, known to the writer's by the time the lease ends:
    // its reader is then announced without the writer's event thread.
    PeerProcess restarted({"latesub", str(domain), "cmd"});
    ASSERT_FALSE(restarted.wait_line("participant").empty());
    auto app = DDSParticipant::createParticipant("app", config_participant::DEFAULT, domain);
    ASSERT_TRUE(app);
    auto* pub = app->create_publisher<CompressedImagePubSubType>("cmd", config_publisher::WAIT_ACK);
    ASSERT_NE(pub, nullptr);
    ASSERT_TRUE(wait_until(
        [&] {
            return pub->publish(image(10, "first")) &&
                   !dead.wait_line("sample", Millis(100)).empty();
        },
        Millis(10000)));
    dead.stop();
    // Held back by the stopped reader, the command stays; the wait puts it
    // out of flight for any later match.
    ASSERT_FALSE(pub->publish(image(10, "stale")));

    using W = PublisherWatch;
    using P = detail::ProbePoint;
    W::install(pub, {P::publisher_deciding});
    dead.kill_now();
    const bool held = W::wait_held(P::publisher_deciding, Millis(10000));
    bool matched = false;
    if (held) {
        restarted.signal(SIGUSR1);
        matched = wait_until([&] { return pub->has_subscribers(); }, Millis(10000));
    }
    W::release(P::publisher_deciding);
    const bool cleared = W::wait_passed(P::publisher_clearing, Millis(5000));
    W::uninstall();
    ASSERT_TRUE(held) << "the dead reader's lease never ended";
    EXPECT_TRUE(matched) << "the new reader was not counted";
    EXPECT_TRUE(cleared) << "the clear the new match asked for was lost";
    const std::string first = restarted.wait_line("sample", Millis(2000));
    EXPECT_TRUE(first.empty()) << "the new reader got " << first;
    EXPECT_TRUE(pub->publish(image(10, "fresh")));
    Sample s;
    ASSERT_TRUE(parse_sample(restarted.wait_line("sample"), s));
    EXPECT_EQ(s.format, "fresh");
}
