// Request/reply clients and servers between participants of one process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <future>
#include <thread>

#include "dds_interface.hpp"
#include "detail/endpoint_common.hpp"
#include "dds_test_support.hpp"
#include "rtps_writer.hpp"
#include "two_participants.hpp"

using namespace ddsinterface;
using namespace tovi_test;

namespace {

using TestClient = DDSClient<TestServiceReqPubSubType, TestServiceRespPubSubType>;
using TestServer = DDSServer<TestServiceReqPubSubType, TestServiceRespPubSubType>;
using CommClient = DDSClient<CommRequestReqPubSubType, CommRequestRespPubSubType>;
using CommServer = DDSServer<CommRequestReqPubSubType, CommRequestRespPubSubType>;

boost::shared_ptr<TestServiceReq> request(int32_t a, int32_t b) {
    auto r = boost::make_shared<TestServiceReq>();
    r->a(a);
    r->b(b);
    return r;
}

boost::shared_ptr<TestServiceResp> sum_of(const boost::shared_ptr<TestServiceReq>& r) {
    auto reply = boost::make_shared<TestServiceResp>();
    reply->sum(r->a() + r->b());
    return reply;
}

TestServer* echo_server(DDSParticipant& p, const std::string& name) {
    auto* server = p.create_server<TestServiceReqPubSubType, TestServiceRespPubSubType>(
        name, config_server::DEFAULT);
    if (server != nullptr) server->set_incoming_request_callback(&sum_of);
    return server;
}

TestClient* client_of(DDSParticipant& p, const std::string& name) {
    return p.create_client<TestServiceReqPubSubType, TestServiceRespPubSubType>(
        name, config_client::DEFAULT);
}

/// Fetches the next pending request of a polled server, waiting for it.
template <typename Server>
auto next_pending(Server* server) {
    typename Server::RequestTypePtr r;
    wait_until([&] { return (r = server->get_pending_request()) != nullptr; });
    return r;
}

}  // namespace

using ClientServer = TwoParticipants;

TEST_F(ClientServer, ClientIsReadyOnlyWithExactlyOneServer) {
    auto start = SteadyClock::now();
    EXPECT_EQ(client_of(*b, "svc"), nullptr) << "no server";
    EXPECT_GE(elapsed_ms(start), 1000);

    ASSERT_NE(echo_server(*a, "svc"), nullptr);
    auto* client = client_of(*b, "svc");
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->is_ready());
    auto reply = client->call(request(2, 3));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->sum(), 5);

    // A second server makes the client not ready; calls return at once.
    auto c = DDSParticipant::createParticipant("c", config_participant::DEFAULT, domain);
    ASSERT_NE(echo_server(*c, "svc"), nullptr);
    ASSERT_TRUE(wait_until([&] { return !client->is_ready(); }));
    start = SteadyClock::now();
    EXPECT_FALSE(client->call(request(1, 1)));
    // Written, the request would have waited CLIENT_REPLY_WAIT_MS for a reply.
    EXPECT_LT(elapsed_ms(start), CLIENT_REPLY_WAIT_MS / 2);
    // A new client may catch one server before the second is discovered, but
    // it does not stay ready.
    auto d = DDSParticipant::createParticipant("d", config_participant::DEFAULT, domain);
    auto* late = client_of(*d, "svc");
    if (late != nullptr) EXPECT_TRUE(wait_until([&] { return !late->is_ready(); }));

    c->delete_server("svc");
    ASSERT_TRUE(wait_until([&] { return client->is_ready(); }));
    reply = client->call(request(20, 22));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->sum(), 42);
}

TEST_F(ClientServer, ReadinessWaitShorterThanOnePollNeverSucceeds) {
    ASSERT_NE(echo_server(*a, "svc"), nullptr);
    RawParticipant raw(domain);
    {
        // The two participants know each other first, over the loopback, so
        // that the short wait fails by its own rule, with the server known.
        // (Endpoints made and deleted before then delayed the next client's
        // match at the server past its settling time.)
        ddsplain::WriterHolder presence(
            raw.get(), "presence", eprosima::fastdds::dds::TypeSupport(new TestMessagePubSubType()),
            ddsplain::writer_qos({}));
        auto* seen = a->create_subscriber<TestMessagePubSubType>("presence", 0);
        ASSERT_TRUE(presence && seen);
        ASSERT_TRUE(wait_until([&] { return presence.matched() == 1 && seen->has_publishers(); }));
        a->delete_subscriber("presence");
    }
    {
        TestClient too_short("svc", raw.get(), config_client::DEFAULT, 9);
        EXPECT_FALSE(too_short.is_initialized());
        EXPECT_FALSE(too_short.call(request(1, 2)));
    }
    TestClient enough("svc", raw.get(), config_client::DEFAULT, 1000);
    EXPECT_TRUE(enough.is_initialized());
    EXPECT_TRUE(enough.call(request(1, 2)));
}

TEST_F(ClientServer, PolledServerCarriesTheRequestIdBack) {
    auto* server = a->create_server<TestServiceReqPubSubType, TestServiceRespPubSubType>(
        "svc", config_server::SYNC_SERVER);
    ASSERT_NE(server, nullptr);
    auto* client = client_of(*b, "svc");
    ASSERT_NE(client, nullptr);
    for (int i = 0; i < 2; ++i) {
        auto sent = request(i, 10);
        auto call = std::async(std::launch::async, [&] { return client->call(sent); });
        auto received = next_pending(server);
        ASSERT_TRUE(received);
        EXPECT_EQ(received->a(), i);
        auto reply = boost::make_shared<TestServiceResp>();
        reply->sum(received->a() + received->b());
        reply->request_id(-1);
        EXPECT_TRUE(server->respond_sync_service(received, reply));
        EXPECT_EQ(reply->request_id(), received->request_id()) << "the reply object is stamped";
        auto answer = call.get();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->sum(), i + 10);
        EXPECT_EQ(answer->request_id(), received->request_id());
        EXPECT_EQ(sent->request_id(), received->request_id())
            << "the caller's request keeps the id sent";
    }
}

TEST_F(ClientServer, LateReplyIsTakenAndDroppedByTheNextCall) {
    auto* server = a->create_server<TestServiceReqPubSubType, TestServiceRespPubSubType>(
        "svc", config_server::SYNC_SERVER);
    auto* client = client_of(*b, "svc");
    ASSERT_TRUE(server && client);

    auto first = std::async(std::launch::async, [&] { return client->call(request(1, 1)); });
    auto late = next_pending(server);
    ASSERT_TRUE(late);
    EXPECT_FALSE(first.get()) << "no reply within the wait";
    auto stale = boost::make_shared<TestServiceResp>();
    stale->sum(-1);
    EXPECT_TRUE(server->respond_sync_service(late, stale));

    auto second = std::async(std::launch::async, [&] { return client->call(request(2, 2)); });
    auto current = next_pending(server);
    ASSERT_TRUE(current);
    EXPECT_TRUE(server->respond_sync_service(current, sum_of(current)));
    auto reply = second.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->sum(), 4);
}

TEST_F(ClientServer, PolledServerHandsOutOldestFirstAndAnswersInAnyOrder) {
    auto* server = a->create_server<TestServiceReqPubSubType, TestServiceRespPubSubType>(
        "svc", config_server::SYNC_SERVER);
    ASSERT_NE(server, nullptr);
    auto c = DDSParticipant::createParticipant("c", config_participant::DEFAULT, domain);
    auto* older_client = client_of(*b, "svc");
    auto* newer_client = client_of(*c, "svc");
    ASSERT_TRUE(older_client && newer_client);
    std::this_thread::sleep_for(Millis(CLIENT_READY_SETTLE_MS));

    auto older_call =
        std::async(std::launch::async, [&] { return older_client->call(request(1, 0)); });
    std::this_thread::sleep_for(Millis(100));
    auto newer_call =
        std::async(std::launch::async, [&] { return newer_client->call(request(2, 0)); });
    std::this_thread::sleep_for(Millis(100));

    auto older = server->get_pending_request();
    auto newer = server->get_pending_request();
    ASSERT_TRUE(older && newer);
    EXPECT_EQ(older->a(), 1);
    EXPECT_EQ(newer->a(), 2);
    EXPECT_FALSE(server->get_pending_request()) << "both handed out, neither answered";

    EXPECT_TRUE(server->respond_sync_service(newer, sum_of(newer)));
    EXPECT_FALSE(server->respond_sync_service(newer, sum_of(newer))) << "answered already";
    auto newer_reply = newer_call.get();
    ASSERT_TRUE(newer_reply);
    EXPECT_EQ(newer_reply->sum(), 2);
    // The older client also received that reply and must not take it as its own.
    EXPECT_TRUE(server->respond_sync_service(older, sum_of(older)));
    auto older_reply = older_call.get();
    ASSERT_TRUE(older_reply);
    EXPECT_EQ(older_reply->sum(), 1);
    EXPECT_EQ(server->fails_count(), 0u);
}

TEST_F(ClientServer, AsyncServerAnswersOnlyOnceAHandlerIsSet) {
    auto* server = a->create_server<TestServiceReqPubSubType, TestServiceRespPubSubType>(
        "svc", config_server::DEFAULT);
    auto* client = client_of(*b, "svc");
    ASSERT_TRUE(server && client);
    EXPECT_FALSE(client->call(request(1, 1))) << "no handler: the request is dropped";
    EXPECT_FALSE(server->get_pending_request()) << "nothing is held for polling";

    server->set_incoming_request_callback(&sum_of);
    for (int i = 0; i < 5; ++i) {
        auto reply = client->call(request(i, i));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->sum(), 2 * i);
    }
}

TEST_F(ClientServer, FailedRepliesAreCountedAndServingGoesOn) {
    // A reply beyond the preallocated size cannot be written without BIG_MSG.
    auto reply_to = [](const boost::shared_ptr<CommRequestReq>& r) {
        auto reply = boost::make_shared<CommRequestResp>();
        if (r->command() == "throw") throw std::runtime_error("handler failed");
        reply->response(r->command() == "big" ? std::string(4000, 'x') : "ok:" + r->command());
        return reply;
    };
    auto command = [](const std::string& text) {
        auto r = boost::make_shared<CommRequestReq>();
        r->command(text);
        return r;
    };

    auto* async_server =
        a->create_server<CommRequestReqPubSubType, CommRequestRespPubSubType>("async", 0);
    ASSERT_NE(async_server, nullptr);
    async_server->set_incoming_request_callback(reply_to);
    auto* client =
        b->create_client<CommRequestReqPubSubType, CommRequestRespPubSubType>("async", 0);
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(client->call(command("big")));
    EXPECT_EQ(async_server->fails_count(), 1u);
    EXPECT_FALSE(client->call(command("throw")));
    auto reply = client->call(command("next"));
    ASSERT_TRUE(reply) << "the worker keeps serving";
    EXPECT_EQ(reply->response(), "ok:next");

    auto* polled = a->create_server<CommRequestReqPubSubType, CommRequestRespPubSubType>(
        "polled", config_server::SYNC_SERVER);
    auto* polled_client =
        b->create_client<CommRequestReqPubSubType, CommRequestRespPubSubType>("polled", 0);
    ASSERT_TRUE(polled && polled_client);
    auto call = std::async(std::launch::async, [&] { return polled_client->call(command("big")); });
    auto pending = next_pending(polled);
    ASSERT_TRUE(pending);
    EXPECT_FALSE(polled->respond_sync_service(pending, reply_to(pending)));
    EXPECT_EQ(polled->fails_count(), 1u);
    EXPECT_FALSE(polled->respond_sync_service(pending, boost::make_shared<CommRequestResp>()))
        << "the failed request is no longer pending";
    EXPECT_FALSE(call.get());
}

TEST_F(ClientServer, RepliesForOthersCannotHoldACallForever) {
    // A server that never answers this client but keeps replying to others.
    RawParticipant raw(domain, "busy_server");
    namespace fdds = eprosima::fastdds::dds;
    ddsplain::ReaderHolder reader(raw.get(), "svc_req",
                                  fdds::TypeSupport(new TestServiceReqPubSubType()),
                                  fdds::DATAREADER_QOS_DEFAULT);
    ddsplain::WriterHolder writer(raw.get(), "svc_resp",
                                  fdds::TypeSupport(new TestServiceRespPubSubType()),
                                  fdds::DATAWRITER_QOS_DEFAULT);
    ASSERT_TRUE(reader && writer);
    auto* client = client_of(*b, "svc");
    ASSERT_NE(client, nullptr);

    std::atomic<bool> stop{false};
    std::thread others([&] {
        TestServiceResp reply;
        for (int32_t id = -1; !stop; --id) {
            reply.request_id(id);  // rand() never gives a negative id
            writer->write(&reply);
            std::this_thread::sleep_for(Millis(200));
        }
    });
    const auto start = SteadyClock::now();
    EXPECT_FALSE(client->call(request(1, 2)));
    const double took = elapsed_ms(start);
    stop = true;
    others.join();
    EXPECT_GE(took, CLIENT_CALL_LIMIT_MS - 50);
    // Without the limit the call would not end while the other replies go on.
    EXPECT_LT(took, 2 * CLIENT_CALL_LIMIT_MS);
}

namespace {

/// Deletes the server of a call that has found its client ready, and holds
/// the call until the client has seen the server go.
struct ServerVanishesWhileSettling {
    static inline TestClient* client = nullptr;
    static inline DDSParticipant* server_owner = nullptr;
    static inline std::atomic<bool> vanished{false};
    static inline SteadyClock::time_point seen_gone;
    static void probe(const void* endpoint, detail::ProbePoint point) {
        if (endpoint != client || point != detail::ProbePoint::call_settling || vanished) return;
        server_owner->delete_server("svc");
        vanished = wait_until([] { return !client->is_ready(); });
        seen_gone = SteadyClock::now();
    }
};

}  // namespace

TEST_F(ClientServer, CallWhoseServerVanishedBeforeWritingReturnsAtOnce) {
    ASSERT_NE(echo_server(*a, "svc"), nullptr);
    using V = ServerVanishesWhileSettling;
    V::client = client_of(*b, "svc");
    ASSERT_NE(V::client, nullptr);
    V::server_owner = a.get();
    V::vanished = false;
    detail::probe = &V::probe;
    const auto reply = V::client->call(request(1, 2));
    const double took = elapsed_ms(V::seen_gone);
    detail::probe = nullptr;
    ASSERT_TRUE(V::vanished);
    EXPECT_FALSE(reply);
    // Written, the request would have waited CLIENT_REPLY_WAIT_MS for a reply.
    EXPECT_LT(took, CLIENT_REPLY_WAIT_MS / 2);
}

namespace {

/// A participant for a client that the test looks into from outside. A
/// participant hears of data on the readers of subscribers without a listener
/// of their own, as the client's reply subscriber is; through that subscriber
/// the test finds the client's reply reader. The client waits on its reader,
/// not on a listener, so this changes nothing for it.
class ClientSide : eprosima::fastdds::dds::DomainParticipantListener {
  public:
    explicit ClientSide(uint32_t domain)
        : participant_(domain, "client", 0, this,
                       eprosima::fastdds::dds::StatusMask::data_on_readers()) {}
    eprosima::fastdds::dds::DomainParticipant* get() const { return participant_.get(); }

    /// The first sample of the reply reader on `topic` that the client has
    /// not taken; false when there is none, or no data has reached it yet.
    bool first_untaken(const std::string& topic, eprosima::fastdds::dds::SampleInfo& info) {
        auto* subscriber = replies_.load();
        auto* reader = subscriber != nullptr ? subscriber->lookup_datareader(topic) : nullptr;
        return reader != nullptr &&
               reader->get_first_untaken_info(&info) == ReturnCode_t::RETCODE_OK;
    }

  private:
    void on_data_on_readers(eprosima::fastdds::dds::Subscriber* subscriber) override {
        replies_ = subscriber;
    }
    std::atomic<eprosima::fastdds::dds::Subscriber*> replies_{nullptr};
    RawParticipant participant_;  // last: its listener is this object
};

/// Before the call draws its request id, the server's reply writer sends a
/// reply carrying that very id and then disposes and unregisters the only
/// instance, and the probe holds the call until the client's reader holds
/// that reply with its instance not alive: the call takes a matching reply
/// whose instance is not alive.
struct MatchingReplyThatIsNotAlive {
    static inline TestClient* client = nullptr;
    static inline ClientSide* client_side = nullptr;
    static inline RtpsWriter<TestServiceRespPubSubType>* replies = nullptr;
    static inline std::atomic<bool> planted{false};
    static inline std::atomic<int32_t> stale_id{0};
    static void probe(const void* endpoint, detail::ProbePoint point) {
        if (endpoint != client || point != detail::ProbePoint::call_settling || planted) return;
        // The reply reader is volatile: what the writer sends before it has
        // matched that reader never reaches it.
        if (!wait_until([] { return replies->matched() == 1; }, Millis(10000))) return;
        constexpr unsigned kSeed = 7;
        std::srand(kSeed);
        TestServiceResp stale;
        stale.request_id(static_cast<int32_t>(std::rand()));  // the call's next draw
        stale.sum(-1);
        std::srand(kSeed);
        stale_id = stale.request_id();
        if (!replies->write(stale) ||
            !replies->write_not_alive(eprosima::fastrtps::rtps::NOT_ALIVE_DISPOSED) ||
            !replies->write_not_alive(eprosima::fastrtps::rtps::NOT_ALIVE_UNREGISTERED)) {
            return;
        }
        planted = wait_until(
            [] {
                eprosima::fastdds::dds::SampleInfo info;
                return client_side->first_untaken("svc_resp", info) && info.valid_data &&
                       info.instance_state != eprosima::fastdds::dds::ALIVE_INSTANCE_STATE;
            },
            Millis(10000));
    }
};

}  // namespace

TEST_F(ClientServer, RepliesThatAreNotAliveAreSkipped) {
    namespace fdds = eprosima::fastdds::dds;
    RawParticipant server(domain, "server");
    ddsplain::ReaderHolder requests(server.get(), "svc_req",
                                    fdds::TypeSupport(new TestServiceReqPubSubType()),
                                    server_request_reader_qos(false));
    ASSERT_TRUE(requests);
    RtpsWriter<TestServiceRespPubSubType> replies(domain, "svc_resp", true);
    ASSERT_TRUE(replies.ok());
    ClientSide client_side(domain);
    ASSERT_NE(client_side.get(), nullptr);
    TestClient client("svc", client_side.get(), config_client::DEFAULT, 3000);
    ASSERT_TRUE(client.is_initialized());
    using M = MatchingReplyThatIsNotAlive;
    M::client = &client;
    M::client_side = &client_side;
    M::replies = &replies;
    M::planted = false;

    std::thread serve([&] {
        TestServiceReq req;
        fdds::SampleInfo info;
        if (!requests->wait_for_unread_message(detail::ms_duration(30000)) ||
            requests->take_next_sample(&req, &info) != ReturnCode_t::RETCODE_OK) {
            return;
        }
        // The answer would bring the instance back to life, and the stale
        // reply with it: it goes only once the client has taken the stale one.
        wait_until([&] {
            fdds::SampleInfo first;
            return !client_side.first_untaken("svc_resp", first) || !first.valid_data;
        });
        TestServiceResp reply;
        reply.request_id(req.request_id());
        reply.sum(req.a() + req.b());
        replies.write(reply);
    });
    detail::probe = &M::probe;
    const auto sent = request(20, 22);
    const auto reply = client.call(sent);
    detail::probe = nullptr;
    serve.join();
    ASSERT_TRUE(M::planted) << "the client never held the stale reply";
    ASSERT_EQ(sent->request_id(), M::stale_id.load()) << "the call drew another id";
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->sum(), 42);
    EXPECT_EQ(reply->request_id(), sent->request_id());
}
