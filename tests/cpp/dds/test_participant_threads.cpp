// The participant's registry of endpoints used from several threads at once:
// controllers are dropped on one Python thread while another opens endpoints.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dds_interface.hpp"
#include "dds_test_support.hpp"
#include "domain_ids.hpp"

using namespace ddsinterface;
using namespace tovi_test;

namespace {

using TestClient = DDSClient<TestServiceReqPubSubType, TestServiceRespPubSubType>;
using TestServer = DDSServer<TestServiceReqPubSubType, TestServiceRespPubSubType>;

// Starts every body on its own thread before joining any, so all bodies run at the same time; it
// returns only after each one has finished.
void run_together(const std::vector<std::function<void()>>& bodies) {
    std::vector<std::thread> threads;
    for (const auto& body : bodies) threads.emplace_back(body);
    for (auto& thread : threads) thread.join();
}

}  // namespace

// Four threads work on names of their own, two contend for one shared publisher name, and one
// creates clients of the peer's server, all on participant a at once.
TEST(ParticipantThreads, EndpointsCreatedFoundAndDeletedFromManyThreads) {
    const uint32_t domain = next_domain_id();
    auto a = DDSParticipant::createParticipant("a", config_participant::DEFAULT, domain);
    auto peer = DDSParticipant::createParticipant("peer", config_participant::DEFAULT, domain);
    ASSERT_TRUE(a && peer);
    // The peer's server exists before the threads start, so each client created by the last body
    // has a server to find.
    ASSERT_NE((peer->create_server<TestServiceReqPubSubType, TestServiceRespPubSubType>(
                  "svc", config_server::SYNC_SERVER)),
              nullptr);

    constexpr int kRounds = 200;
    std::vector<std::function<void()>> bodies;
    // Each of these owns its names: every creation must succeed, every lookup
    // find what it created, and every deletion free the name.
    for (int t = 0; t < 4; ++t) {
        // Thread t also reads names owned by thread (t + 1) % 4, e.g. thread 3 reads own0_pub0 and
        // own0_sub1.
        bodies.emplace_back([&a, t] {
            const std::string own = "own" + std::to_string(t);
            const std::string other = "own" + std::to_string((t + 1) % 4);
            for (int i = 0; i < kRounds; ++i) {
                // Names cycle through three suffixes, so a name deleted in round i is created
                // again in round i + 3, which checks that deletion really frees it.
                const std::string pub_name = own + "_pub" + std::to_string(i % 3);
                const std::string sub_name = own + "_sub" + std::to_string(i % 3);
                const std::string srv_name = own + "_srv";
                auto* pub =
                    a->create_publisher<TestMessagePubSubType>(pub_name, config_publisher::DEFAULT);
                auto* sub = a->create_subscriber<TestMessagePubSubType>(sub_name,
                                                                        config_subscriber::DEFAULT);
                // A server is created only in every fourth round, e.g. rounds 0, 4 and 8, and is
                // checked and deleted within that same round.
                TestServer* srv =
                    i % 4 == 0
                        ? a->create_server<TestServiceReqPubSubType, TestServiceRespPubSubType>(
                              srv_name, config_server::SYNC_SERVER)
                        : nullptr;
                EXPECT_NE(pub, nullptr) << pub_name;
                EXPECT_NE(sub, nullptr) << sub_name;
                EXPECT_EQ(a->get_publisher<TestMessagePubSubType>(pub_name), pub);
                EXPECT_EQ(a->get_subscriber<TestMessagePubSubType>(sub_name), sub);
                // Another thread's endpoints come and go meanwhile.
                a->get_publisher<TestMessagePubSubType>(other + "_pub0");
                a->get_subscriber<TestMessagePubSubType>(other + "_sub1");
                // Each endpoint is deleted in the round that created it, so no name of this thread
                // is left registered at the end.
                a->delete_subscriber(sub_name);
                a->delete_publisher(pub_name);
                EXPECT_EQ(a->get_publisher<TestMessagePubSubType>(pub_name), nullptr);
                EXPECT_EQ(a->get_subscriber<TestMessagePubSubType>(sub_name), nullptr);
                if (i % 4 == 0) {
                    EXPECT_NE(srv, nullptr) << srv_name;
                    EXPECT_EQ((a->get_server<TestServiceReqPubSubType, TestServiceRespPubSubType>(
                                  srv_name)),
                              srv);
                    a->delete_server(srv_name);
                    EXPECT_EQ((a->get_server<TestServiceReqPubSubType, TestServiceRespPubSubType>(
                                  srv_name)),
                              nullptr);
                }
            }
        });
    }
    // Two threads want one name: it is never registered twice at once.
    std::atomic<int> holders{0};
    std::atomic<int> held{0};
    // Both threads try the same name in every round; a failed creation means the other thread
    // holds it, and the round is skipped.
    for (int t = 0; t < 2; ++t) {
        bodies.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (!a->create_publisher<TestMessagePubSubType>("shared",
                                                                config_publisher::DEFAULT))
                    continue;
                // holders counts the threads between a successful creation and the release;
                // fetch_add returning anything but 0 would mean two threads held the name
                // together.
                EXPECT_EQ(holders.fetch_add(1), 0);
                ++held;
                // holders drops back before the deletion, so the other thread can succeed only
                // after this thread's count is gone.
                holders.fetch_sub(1);
                a->delete_publisher("shared");
            }
        });
    }
    // Clients wait for their server while the others go on.
    bodies.emplace_back([&a] {
        // Four clients in turn, each created, looked up and deleted under the same name while the
        // other bodies keep changing the registry.
        for (int i = 0; i < 4; ++i) {
            TestClient* client =
                a->create_client<TestServiceReqPubSubType, TestServiceRespPubSubType>(
                    "svc", config_client::DEFAULT);
            EXPECT_NE(client, nullptr);
            EXPECT_EQ((a->get_client<TestServiceReqPubSubType, TestServiceRespPubSubType>("svc")),
                      client);
            a->delete_client("svc");
            EXPECT_EQ((a->get_client<TestServiceReqPubSubType, TestServiceRespPubSubType>("svc")),
                      nullptr);
        }
    });
    run_together(bodies);
    // At least one round of the contending threads must have held the name, or the exclusion check
    // above never ran.
    EXPECT_GT(held.load(), 0);
    // Every holder deleted the shared name, so nothing of it is left registered after the threads
    // end.
    EXPECT_EQ(a->get_publisher<TestMessagePubSubType>("shared"), nullptr);
}

TEST(ParticipantThreads, AClientWaitingForItsServerHoldsUpNoOtherEndpoint) {
    const uint32_t domain = next_domain_id();
    auto a = DDSParticipant::createParticipant("a", config_participant::DEFAULT, domain);
    auto peer = DDSParticipant::createParticipant("peer", config_participant::DEFAULT, domain);
    ASSERT_TRUE(a && peer);
    std::atomic<bool> waiting{false};
    TestClient* client = nullptr;
    // caller blocks inside create_client until late_svc has a server; client is read only after
    // the join, which is all the synchronisation it needs.
    std::thread caller([&] {
        waiting = true;
        client = a->create_client<TestServiceReqPubSubType, TestServiceRespPubSubType>(
            "late_svc", config_client::DEFAULT);
    });
    // waiting is raised just before the call, so this shows only that the thread has started, not
    // that it is already inside create_client.
    ASSERT_TRUE(wait_until([&] { return waiting.load(); }));
    // The server appears only once this thread has opened and closed an
    // endpoint on the same participant: a registry held through the client's
    // wait would let the client time out first.
    for (const char* name : {"x", "y"}) {
        EXPECT_NE(a->create_publisher<TestMessagePubSubType>(name, config_publisher::DEFAULT),
                  nullptr);
        a->delete_publisher(name);
    }
    EXPECT_NE((peer->create_server<TestServiceReqPubSubType, TestServiceRespPubSubType>(
                  "late_svc", config_server::SYNC_SERVER)),
              nullptr);
    // The join returns once create_client has found the server or given up.
    caller.join();
    // A null client here means it timed out while the publishers above were being opened and
    // closed.
    EXPECT_NE(client, nullptr);
}
