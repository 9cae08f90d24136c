// What only the transport shows: a peer in another process (dds_test_peer).
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "dds_interface.hpp"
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
        EXPECT_LT(elapsed_ms(start), 100) << "a call on a client that is not ready returns at once";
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
