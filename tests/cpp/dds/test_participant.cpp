// The participant: its QoS, its factory rules and its destruction.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>

#include "dds_interface.hpp"
#include "dds_test_support.hpp"
#include "domain_ids.hpp"

using namespace ddsinterface;
using namespace tovi_test;
using eprosima::fastrtps::Duration_t;

// Each case builds the QoS from a name and a flag word and checks it field by field; the extra bit
// 0x10u is expected not to change the branch, so only ONLY_THIS_HOST decides between the host
// filter with builtin transports and no filter with one UDPv4 transport.
TEST(ParticipantQos, DiscoveryAndTransportFollowTheFlags) {
    struct Case {
        uint32_t config;
        bool only_this_host;
    };
    for (const Case c :
         {Case{config_participant::DEFAULT, false}, Case{config_participant::ONLY_THIS_HOST, true},
          Case{config_participant::ONLY_THIS_HOST | 0x10u, true}, Case{0x10u, false}}) {
        // SCOPED_TRACE tags every failure below with the flag word of its case, since all four
        // cases share the same assertions.
        SCOPED_TRACE(c.config);
        const auto qos = create_participant_qos("robot_app", c.config);
        EXPECT_EQ(std::string(qos.name().c_str()), "robot_app");
        const auto& d = qos.wire_protocol().builtin.discovery_config;
        EXPECT_EQ(d.discoveryProtocol, eprosima::fastrtps::rtps::DiscoveryProtocol_t::SIMPLE);
        EXPECT_TRUE(d.use_SIMPLE_EndpointDiscoveryProtocol);
        EXPECT_TRUE(d.m_simpleEDP.use_PublicationWriterANDSubscriptionReader);
        EXPECT_TRUE(d.m_simpleEDP.use_PublicationReaderANDSubscriptionWriter);
        // A 3 s lease against 1 s announcements means a remote participant is kept through about
        // three missed announcements before it counts as gone.
        EXPECT_EQ(d.leaseDuration, Duration_t(3, 0));
        EXPECT_EQ(d.leaseDuration_announcementperiod, Duration_t(1, 0));
        // On one host the builtin transports stay on and no user transport is added; otherwise the
        // builtin ones are off and exactly one UDPv4 descriptor takes their place.
        if (c.only_this_host) {
            EXPECT_EQ(d.ignoreParticipantFlags,
                      eprosima::fastrtps::rtps::ParticipantFilteringFlags::FILTER_DIFFERENT_HOST);
            EXPECT_TRUE(qos.transport().use_builtin_transports);
            EXPECT_TRUE(qos.transport().user_transports.empty());
        } else {
            EXPECT_EQ(d.ignoreParticipantFlags,
                      eprosima::fastrtps::rtps::ParticipantFilteringFlags::NO_FILTER);
            EXPECT_FALSE(qos.transport().use_builtin_transports);
            ASSERT_EQ(qos.transport().user_transports.size(), 1u);
            // dynamic_pointer_cast yields null if the single user transport is of another kind,
            // and the ASSERT_NE then stops the case before any field is read.
            auto udp = std::dynamic_pointer_cast<eprosima::fastdds::rtps::UDPv4TransportDescriptor>(
                qos.transport().user_transports[0]);
            ASSERT_NE(udp, nullptr);
            EXPECT_EQ(udp->maxMessageSize, 9216u);
            EXPECT_EQ(udp->sendBufferSize, 9216u);
            EXPECT_EQ(udp->receiveBufferSize, 4u * 1024 * 1024);
            EXPECT_TRUE(udp->non_blocking_send);
        }
    }
}

// A leased domain id must give an initialized participant, while id 300 must be refused for both
// participant configurations, with the failure reported as an empty result.
TEST(Participant, CreatedOnlyInADomainFastDdsAccepts) {
    const uint32_t domain = next_domain_id();
    auto participant = DDSParticipant::createParticipant("p", config_participant::DEFAULT, domain);
    ASSERT_TRUE(participant);
    EXPECT_TRUE(participant->is_initialized());
    for (uint32_t config : {config_participant::DEFAULT, config_participant::ONLY_THIS_HOST}) {
        // Domain ids above 232 give UDP ports beyond 65535 with the default mapping.
        EXPECT_FALSE(DDSParticipant::createParticipant("p", config, 300)) << config;
    }
}

// Since srand(1) is called again right before each creation, a later rand() that matches the first
// draw after srand(1) would mean the creation never reseeded; a different draw shows it called
// srand itself.
TEST(Participant, EveryCreationReseedsTheRequestIdGenerator) {
    // A fixed seed gives a known first draw; a participant created after it
    // must have reseeded from the clock, even one whose creation failed.
    std::srand(1);
    const int unseeded = std::rand();
    const uint32_t domain = next_domain_id();
    // The leased domain must give a participant and 300 must not, and the reseed is checked in
    // both cases.
    for (uint32_t domain_id : {domain, 300u}) {
        std::srand(1);
        auto participant =
            DDSParticipant::createParticipant("q", config_participant::ONLY_THIS_HOST, domain_id);
        EXPECT_EQ(bool(participant), domain_id == domain);
        EXPECT_NE(std::rand(), unseeded) << domain_id;
    }
}

// Two participants share the domain so that a subscriber in b can match a's publisher and show the
// first registration still works after the refused duplicates.
TEST(Participant, RegistryOfNamedEndpoints) {
    const uint32_t domain = next_domain_id();
    auto a = DDSParticipant::createParticipant("a", config_participant::DEFAULT, domain);
    auto b = DDSParticipant::createParticipant("b", config_participant::DEFAULT, domain);
    ASSERT_TRUE(a && b);

    auto* pub = a->create_publisher<TestMessagePubSubType>("topic", config_publisher::DEFAULT);
    ASSERT_NE(pub, nullptr);
    // Same name again: refused, the first one stays registered and working.
    EXPECT_EQ(a->create_publisher<TestMessagePubSubType>("topic", config_publisher::DEFAULT),
              nullptr);
    EXPECT_EQ(a->get_publisher<TestMessagePubSubType>("topic"), pub);
    // Another kind on the same topic name: the topic exists already in this participant.
    EXPECT_EQ(a->create_subscriber<TestMessagePubSubType>("topic", config_subscriber::DEFAULT),
              nullptr);
    // A registered name with another type is not handed out.
    EXPECT_EQ(a->get_publisher<TwistPubSubType>("topic"), nullptr);
    // Looking up a name that was never registered gives null rather than creating anything.
    EXPECT_EQ(a->get_publisher<TestMessagePubSubType>("missing"), nullptr);

    auto* sub = b->create_subscriber<TestMessagePubSubType>("topic", config_subscriber::DEFAULT);
    ASSERT_NE(sub, nullptr);
    std::atomic<int> received{0};
    sub->set_incoming_msg_callback([&](boost::shared_ptr<TestMessage>) { ++received; });
    // Matching runs through discovery in the background, so it is awaited; a publish before the
    // match could find no subscriber.
    ASSERT_TRUE(wait_until([&] { return pub->has_subscribers(); }));
    EXPECT_TRUE(pub->publish(boost::make_shared<TestMessage>()));
    EXPECT_TRUE(wait_until([&] { return received == 1; }));

    // Deleting a name that is not registered does nothing and leaves the registered publisher in
    // place.
    a->delete_publisher("not-registered");
    EXPECT_EQ(a->get_publisher<TestMessagePubSubType>("topic"), pub);

    // Deleting frees the name and the topic, for the same or another kind.
    b->delete_subscriber("topic");
    EXPECT_EQ(b->get_subscriber<TestMessagePubSubType>("topic"), nullptr);
    // The unmatch reaches a's publisher only through discovery, so the loss of its subscriber is
    // awaited rather than checked at once.
    EXPECT_TRUE(wait_until([&] { return !pub->has_subscribers(); }));
    ASSERT_NE(b->create_subscriber<TestMessagePubSubType>("topic", config_subscriber::DEFAULT),
              nullptr);
    // Once its publisher is deleted the name is free even for another endpoint kind, which the
    // create_subscriber on the same name in a checks.
    a->delete_publisher("topic");
    EXPECT_NE(a->create_subscriber<TestMessagePubSubType>("topic", config_subscriber::DEFAULT),
              nullptr);
}

// The peer holds endpoints that match each of the owner's, so the owner's destruction must tear
// down endpoints that are really matched; the owner also holds a client of the peer's server.
TEST(Participant, DestructionDeletesEveryEndpointThenTheDomainParticipant) {
    using eprosima::fastdds::dds::DomainParticipantFactory;
    const uint32_t domain = next_domain_id();
    auto peer = DDSParticipant::createParticipant("peer", config_participant::DEFAULT, domain);
    auto* peer_sub =
        peer->create_subscriber<TestMessagePubSubType>("to_peer", config_subscriber::DEFAULT);
    auto* peer_pub =
        peer->create_publisher<TestMessagePubSubType>("from_peer", config_publisher::DEFAULT);
    auto* peer_server = peer->create_server<TestServiceReqPubSubType, TestServiceRespPubSubType>(
        "peer_svc", config_server::SYNC_SERVER);
    ASSERT_TRUE(peer_sub && peer_pub && peer_server);
    {
        auto owner =
            DDSParticipant::createParticipant("owner", config_participant::DEFAULT, domain);
        ASSERT_TRUE(owner);
        ASSERT_NE(
            owner->create_publisher<TestMessagePubSubType>("to_peer", config_publisher::DEFAULT),
            nullptr);
        ASSERT_NE(owner->create_subscriber<TestMessagePubSubType>("from_peer",
                                                                  config_subscriber::DEFAULT),
                  nullptr);
        ASSERT_NE((owner->create_server<TestServiceReqPubSubType, TestServiceRespPubSubType>(
                      "svc", config_server::SYNC_SERVER)),
                  nullptr);
        ASSERT_NE((owner->create_client<TestServiceReqPubSubType, TestServiceRespPubSubType>(
                      "peer_svc", config_client::DEFAULT)),
                  nullptr);
        // Both directions must match first, so the owner's endpoints are live in discovery before
        // it goes out of scope.
        ASSERT_TRUE(
            wait_until([&] { return peer_sub->has_publishers() && peer_pub->has_subscribers(); }));
        // Both participants of this process are registered with the factory for this domain at
        // this point.
        EXPECT_EQ(DomainParticipantFactory::get_instance()->lookup_participants(domain).size(), 2u);
    }
    // delete_participant refuses a participant that still holds entities; the
    // peer is the only participant left in this process's view of the domain.
    EXPECT_EQ(DomainParticipantFactory::get_instance()->lookup_participants(domain).size(), 1u);
    // The peer loses its matches only once the owner's endpoints are gone from discovery, showing
    // they were deleted along with the participant.
    EXPECT_TRUE(
        wait_until([&] { return !peer_sub->has_publishers() && !peer_pub->has_subscribers(); }));
}
