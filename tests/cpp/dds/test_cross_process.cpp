// What only the transport shows: a peer in another process (dds_test_peer).
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sstream>
#include <thread>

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

// A log reader whose receive buffer overflowed while its process stood still
// gets what it lost repaired from the writer's history: a reader that matches
// meanwhile must not take that history away from it.
TEST(CrossProcess, BurstReaderThatFellBehindGetsEveryRecordWhenAnotherReaderJoins) {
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
    PeerProcess joining({"logsub", str(domain), "log", "0"});
    ASSERT_FALSE(joining.wait_line("ready").empty());
    // The writer has matched the newcomer once a record written afterwards reaches it.
    bool matched = false;
    for (auto deadline = SteadyClock::now() + Millis(10000);
         !matched && SteadyClock::now() < deadline;) {
        ASSERT_TRUE(publish("joined"));
        matched = !joining.wait_line("record joined", Millis(100)).empty();
    }
    ASSERT_TRUE(matched);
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

namespace {

/// Holds the publisher's clear at a new match until released, and tells when
/// a publish has written its sample.
struct ClearHeldAtMatch {
    static inline const void* publisher = nullptr;
    static inline std::atomic<bool> held{false};
    static inline std::atomic<bool> release{false};
    static inline std::atomic<bool> written{false};
    static void probe(const void* endpoint, detail::ProbePoint point) {
        if (endpoint != publisher) return;
        if (point == detail::ProbePoint::publisher_written) written = true;
        if (point != detail::ProbePoint::publisher_clearing || held) return;
        held = true;
        wait_until([] { return release.load(); }, Millis(30000));
    }
};

}  // namespace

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

    using H = ClearHeldAtMatch;
    H::publisher = pub;
    detail::probe = &H::probe;
    PeerProcess joining({"logsub", str(domain), "cmd", "0"});
    const bool held = wait_until([] { return H::held.load(); }, Millis(10000));
    bool acknowledged = false;
    std::thread publishing;
    if (held) {
        stopped.stop();
        publishing = std::thread([&] { acknowledged = pub->publish(log_record("second")); });
        // Not written while the clear is held, unless the clear lets a publish through.
        wait_until([] { return H::written.load(); }, Millis(2000));
    }
    H::release = true;
    if (publishing.joinable()) publishing.join();
    detail::probe = nullptr;
    stopped.signal(SIGCONT);
    ASSERT_TRUE(held);
    EXPECT_FALSE(acknowledged) << "acknowledged although the stopped reader received nothing";
    EXPECT_FALSE(stopped.wait_line("record second", Millis(10000)).empty());
}
