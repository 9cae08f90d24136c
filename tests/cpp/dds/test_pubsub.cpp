// Publishers and subscribers between two participants of one process.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <mutex>
#include <thread>
#include <vector>

#include "dds_interface.hpp"
#include "detail/endpoint_common.hpp"
#include "dds_test_support.hpp"
#include "rtps_writer.hpp"
#include "two_participants.hpp"
#include "domain_ids.hpp"

using namespace ddsinterface;
using namespace tovi_test;
namespace fdds = eprosima::fastdds::dds;

namespace {

// Builds a new sample with the given text and number on each call, so no two publishes share an
// object unless the caller reuses one.
boost::shared_ptr<TestMessage> message(const std::string& text, int32_t n = 0) {
    auto m = boost::make_shared<TestMessage>();
    m->str1(text);
    m->int1(n);
    return m;
}

/// Collects the samples a subscriber hands to its callback.
template <typename T>
struct Inbox {
    // Guards samples because the callback runs on a delivery thread while the test thread reads
    // size and samples.
    std::mutex mutex;
    std::vector<boost::shared_ptr<T>> samples;
    // The returned callback captures this, so the Inbox must outlive every subscriber it is given
    // to, or be unset from it first.
    boost::function<void(boost::shared_ptr<T>)> callback() {
        return [this](boost::shared_ptr<T> s) {
            std::lock_guard<std::mutex> lock(mutex);
            samples.push_back(s);
        };
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return samples.size();
    }
    // Returns a copy of the shared pointer, so the sample stays valid after the lock is released;
    // at throws on an index past the end.
    boost::shared_ptr<T> at(size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return samples.at(i);
    }
};

// Starts from the default writer QoS and overrides only reliability, durability and the history
// memory policy, so the raw writers of one test differ only in the two kinds passed.
fdds::DataWriterQos raw_writer_qos(fdds::ReliabilityQosPolicyKind reliability,
                                   fdds::DurabilityQosPolicyKind durability) {
    fdds::DataWriterQos qos = fdds::DATAWRITER_QOS_DEFAULT;
    qos.reliability().kind = reliability;
    qos.durability().kind = durability;
    qos.endpoint().history_memory_policy =
        eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
    return qos;
}

/// A raw writer of TestMessage with the given reliability and durability.
struct RawTestWriter : ddsplain::WriterHolder {
    // The type defaults to TestMessagePubSubType; passing another TypeSupport, such as a raw-bytes
    // type, lets the writer put arbitrary payloads on a topic under the same type name.
    RawTestWriter(RawParticipant& p, const std::string& name,
                  fdds::ReliabilityQosPolicyKind reliability,
                  fdds::DurabilityQosPolicyKind durability,
                  fdds::TypeSupport type = fdds::TypeSupport(new TestMessagePubSubType()))
        : WriterHolder(p.get(), name, type, raw_writer_qos(reliability, durability)) {}
};

}  // namespace

using PubSub = TwoParticipants;

// The WAIT_ACK publisher refuses a publish with no matched reader, and a reader that appears later
// must get only what was published after the match.
TEST_F(PubSub, PublishNeedsAMatchedReaderAndIsNotReplayedToLateReaders) {
    auto* pub = a->create_publisher<TestMessagePubSubType>("t", config_publisher::WAIT_ACK);
    ASSERT_NE(pub, nullptr);
    EXPECT_FALSE(pub->has_subscribers());
    EXPECT_FALSE(pub->publish(message("before any reader")));

    Inbox<TestMessage> inbox;
    auto* sub = b->create_subscriber<TestMessagePubSubType>("t", config_subscriber::DEFAULT);
    ASSERT_NE(sub, nullptr);
    sub->set_incoming_msg_callback(inbox.callback());
    ASSERT_TRUE(wait_until([&] { return pub->has_subscribers() && sub->has_publishers(); }));
    EXPECT_TRUE(pub->publish(message("after", 7)));
    ASSERT_TRUE(wait_until([&] { return inbox.size() >= 1; }));
    // The extra pause gives a replay of the first sample time to arrive, so the exact count of one
    // below shows it was not kept for the late reader.
    std::this_thread::sleep_for(Millis(50));
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox.at(0)->str1(), "after");
    EXPECT_EQ(inbox.at(0)->int1(), 7);
    // A null sample is refused rather than sent.
    EXPECT_FALSE(pub->publish(nullptr));
}

TEST_F(PubSub, MatchCountsFollowEndpointsComingAndGoing) {
    // A third participant c gives the publisher two readers, so deleting one of them can be
    // checked to leave a match.
    auto c = DDSParticipant::createParticipant("c", config_participant::DEFAULT, domain);
    ASSERT_TRUE(c);
    auto* pub = a->create_publisher<TestMessagePubSubType>("t", config_publisher::DEFAULT);
    auto* sub_b = b->create_subscriber<TestMessagePubSubType>("t", config_subscriber::DEFAULT);
    auto* sub_c = c->create_subscriber<TestMessagePubSubType>("t", config_subscriber::DEFAULT);
    ASSERT_TRUE(pub && sub_b && sub_c);
    ASSERT_TRUE(wait_until([&] {
        return pub->has_subscribers() && sub_b->has_publishers() && sub_c->has_publishers();
    }));
    // A reader can see the writer before the writer sees it: the writer has
    // matched c once c receives what it writes.
    Inbox<TestMessage> at_c;
    sub_c->set_incoming_msg_callback(at_c.callback());
    // The publish is retried inside the wait because one sent before the writer has matched c is
    // lost for c; the first sample c receives proves the match.
    ASSERT_TRUE(wait_until([&] { return pub->publish(message("ready")) && at_c.size() > 0; }));

    b->delete_subscriber("t");
    // The short pause gives a wrong unmatch time to arrive before the check that c still counts.
    std::this_thread::sleep_for(Millis(50));
    EXPECT_TRUE(pub->has_subscribers()) << "one reader is left";
    EXPECT_TRUE(pub->publish(message("x")));
    c->delete_subscriber("t");
    EXPECT_TRUE(wait_until([&] { return !pub->has_subscribers(); }));
    // With no reader left the publish fails, just as one did before any reader existed.
    EXPECT_FALSE(pub->publish(message("x")));

    // Matching also works the other way: a new reader sees the publisher, and deleting the
    // publisher ends that match.
    auto* sub = b->create_subscriber<TestMessagePubSubType>("t", config_subscriber::DEFAULT);
    ASSERT_TRUE(wait_until([&] { return sub->has_publishers(); }));
    a->delete_publisher("t");
    EXPECT_TRUE(wait_until([&] { return !sub->has_publishers(); }));
}

// Four raw writers, one per combination of reliability and durability, each on its own topic; the
// subscribers are expected to match only the reliable transient-local one and to receive what it
// held before they existed.
TEST_F(PubSub, ReadersMatchOnlyReliableTransientLocalWritersAndGetWhatTheyHold) {
    struct Case {
        fdds::ReliabilityQosPolicyKind reliability;
        fdds::DurabilityQosPolicyKind durability;
        bool matches;
    };
    const std::vector<Case> cases = {
        {fdds::RELIABLE_RELIABILITY_QOS, fdds::TRANSIENT_LOCAL_DURABILITY_QOS, true},
        {fdds::BEST_EFFORT_RELIABILITY_QOS, fdds::TRANSIENT_LOCAL_DURABILITY_QOS, false},
        {fdds::RELIABLE_RELIABILITY_QOS, fdds::VOLATILE_DURABILITY_QOS, false},
        {fdds::BEST_EFFORT_RELIABILITY_QOS, fdds::VOLATILE_DURABILITY_QOS, false},
    };
    RawParticipant bridge(domain, "bridge");
    std::vector<std::unique_ptr<RawTestWriter>> writers;
    for (size_t i = 0; i < cases.size(); ++i) {
        writers.push_back(std::make_unique<RawTestWriter>(
            bridge, "status" + std::to_string(i), cases[i].reliability, cases[i].durability));
        // get() is null if the raw writer could not be created, and every case below would then be
        // meaningless.
        ASSERT_NE(writers.back()->get(), nullptr);
        // Written before any reader exists: only a transient-local writer keeps it.
        TestMessage status;
        status.str1("held");
        ASSERT_TRUE(writers.back()->get()->write(&status));
    }
    std::vector<Inbox<TestMessage>> inboxes(cases.size());
    std::vector<DDSSubscriber<TestMessagePubSubType>*> subs;
    for (size_t i = 0; i < cases.size(); ++i) {
        subs.push_back(
            b->create_subscriber<TestMessagePubSubType>("status" + std::to_string(i), 0));
        ASSERT_NE(subs.back(), nullptr);
        subs.back()->set_incoming_msg_callback(inboxes[i].callback());
    }
    // Only the first inbox may get the held sample, and it arrives once that reader matches.
    ASSERT_TRUE(wait_until([&] { return inboxes[0].size() == 1; }));
    EXPECT_EQ(inboxes[0].at(0)->str1(), "held");
    // The pause lets discovery settle before has_publishers is compared with the expected match of
    // each case.
    std::this_thread::sleep_for(Millis(300));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(subs[i]->has_publishers(), cases[i].matches);
        if (!cases[i].matches) {
            TestMessage later;
            // Each unmatched writer writes again, so a match that has_publishers missed would show
            // up as a delivered sample.
            writers[i]->get()->write(&later);
        }
    }
    std::this_thread::sleep_for(Millis(100));
    // Index 0 is skipped because its inbox holds the held sample; all the others must stay empty.
    for (size_t i = 1; i < cases.size(); ++i) EXPECT_EQ(inboxes[i].size(), 0u) << i;
}

// Of the samples that reach the reader before a callback is set, only the latest is kept, and it
// is handed over when the callback is set.
TEST_F(PubSub, CallbackOwnsEverySampleAndGetsWhatArrivedBeforeIt) {
    auto* pub = a->create_publisher<TestMessagePubSubType>("t", config_publisher::DEFAULT);
    auto* sub = b->create_subscriber<TestMessagePubSubType>("t", config_subscriber::DEFAULT);
    ASSERT_TRUE(pub && sub);
    ASSERT_TRUE(wait_until([&] { return pub->has_subscribers() && sub->has_publishers(); }));
    EXPECT_TRUE(pub->publish(message("older")));
    EXPECT_TRUE(pub->publish(message("before the callback")));
    std::this_thread::sleep_for(Millis(50));

    // The reader keeps the latest sample for the callback to come.
    Inbox<TestMessage> inbox;
    sub->set_incoming_msg_callback(inbox.callback());
    // The size is checked without waiting, so the hand-over must happen on this thread inside
    // set_incoming_msg_callback.
    ASSERT_EQ(inbox.size(), 1u) << "handed over before set_incoming_msg_callback returns";
    EXPECT_EQ(inbox.at(0)->str1(), "before the callback");

    auto sample = message("", 0);
    for (int i = 1; i <= 5; ++i) {
        sample->str1("n" + std::to_string(i));  // the caller reuses its object
        sample->int1(i);
        ASSERT_TRUE(pub->publish(sample));
    }
    ASSERT_TRUE(wait_until([&] { return inbox.size() == 6; })) << inbox.size();
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(inbox.at(i)->int1(), i);
        EXPECT_EQ(inbox.at(i)->str1(), "n" + std::to_string(i));
        // Distinct pointers show that each delivered sample is its own object, not the publisher's
        // reused one whose fields changed after each publish.
        EXPECT_NE(inbox.at(i).get(), inbox.at(i - 1).get());
    }

    // An empty function unsets the callback; a sample that arrives meanwhile is kept, not dropped.
    sub->set_incoming_msg_callback({});
    EXPECT_TRUE(pub->publish(message("while unset")));
    std::this_thread::sleep_for(Millis(50));
    EXPECT_EQ(inbox.size(), 6u);
    sub->set_incoming_msg_callback(inbox.callback());
    // Setting the callback again delivers the kept sample before it returns, so the count is
    // checked at once.
    ASSERT_EQ(inbox.size(), 7u);
    EXPECT_EQ(inbox.at(6)->str1(), "while unset");
}

namespace {

// Serialises m into a 1024-byte payload and copies exactly payload.length bytes, giving the valid
// wire bytes the cut-short case is made from; the result of serialize is not checked.
std::vector<uint8_t> serialized(TestMessage m) {
    TestMessagePubSubType type;
    eprosima::fastrtps::rtps::SerializedPayload_t payload(1024);
    type.serialize(&m, &payload);
    return std::vector<uint8_t>(payload.data, payload.data + payload.length);
}

}  // namespace

// The same 300-sample burst is published before any callback is set; with KEEP_BURST on both sides
// all of it must reach the callback in order, with the defaults only the latest.
TEST_F(PubSub, BurstHistoryHoldsABurstUntilTheCallbackTakesIt) {
    const uint32_t keep_burst = config_subscriber::KEEP_BURST;
    const int burst = 300;
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "KEEP_BURST" : "DEFAULT");
        const std::string topic = on ? "all" : "latest";
        auto* pub = a->create_publisher<TestMessagePubSubType>(
            topic, on ? config_publisher::KEEP_BURST : config_publisher::DEFAULT);
        auto* sub = b->create_subscriber<TestMessagePubSubType>(
            topic, on ? keep_burst : config_subscriber::DEFAULT);
        ASSERT_TRUE(pub && sub);
        ASSERT_TRUE(wait_until([&] { return pub->has_subscribers() && sub->has_publishers(); }));
        for (int i = 0; i < burst; ++i) ASSERT_TRUE(pub->publish(message("burst", i)));
        // The pause lets the whole burst reach the reader's history before the callback takes it.
        std::this_thread::sleep_for(Millis(100));

        Inbox<TestMessage> inbox;
        sub->set_incoming_msg_callback(inbox.callback());
        const size_t expected = on ? burst : 1;
        ASSERT_TRUE(wait_until([&] { return inbox.size() >= expected; })) << inbox.size();
        std::this_thread::sleep_for(Millis(50));
        ASSERT_EQ(inbox.size(), expected);
        // The expected int1 is i with KEEP_BURST and i + burst - 1 for the single default sample,
        // e.g. 0 + 299 = 299, the last one published.
        for (size_t i = 0; i < expected; ++i)
            EXPECT_EQ(inbox.at(i)->int1(), static_cast<int>(i + (on ? 0 : burst - 1)));
    }
}

// Raw byte payloads are written under the TestMessage type name; each malformed one must be
// dropped without stopping the valid one that follows.
TEST_F(PubSub, MalformedSamplesFromAPeerAreDroppedAndLaterOnesDelivered) {
    RawParticipant bridge(domain, "bridge");
    // Writes whatever bytes it is given under the type name "TestMessage".
    RawTestWriter raw(bridge, "t", fdds::RELIABLE_RELIABILITY_QOS,
                      fdds::TRANSIENT_LOCAL_DURABILITY_QOS,
                      fdds::TypeSupport(new ddsplain::RawBytesType("TestMessage", 1 << 16)));
    ASSERT_NE(raw.get(), nullptr);
    Inbox<TestMessage> inbox;
    auto* sub = b->create_subscriber<TestMessagePubSubType>("t", config_subscriber::BIG_MSG);
    sub->set_incoming_msg_callback(inbox.callback());
    // Both sides: a sample written before the writer has matched the reader
    // never reaches it (only the last one is kept for it).
    ASSERT_TRUE(wait_until([&] { return sub->has_publishers() && raw.matched() == 1; }));

    TestMessage good;
    good.str1("good");
    good.int1(42);
    const std::vector<uint8_t> valid = serialized(good);
    std::vector<std::vector<uint8_t>> bad = {
        {},                                                     // nothing at all
        {0x00, 0x01},                                           // shorter than the header
        {0x01, 0x01, 0x00, 0x00, 1, 0, 0, 0, 0},                // first header byte not 0
        {0x00, 0x05, 0x00, 0x00, 1, 0, 0, 0, 0},                // unknown header bit
        {0x00, 0x01, 0x00, 0x00, 0xff, 0xff, 0xff, 0x7f, 'a'},  // string longer than the payload
        {0x00, 0x01, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff},       // string length of 4 GiB
        // Cut short: Fast DDS pads a payload to a multiple of 4 bytes on the
        // wire, so by a whole int32, the last field.
        std::vector<uint8_t>(valid.begin(), valid.end() - 4),
    };
    // The results of the bad writes are not checked; only what the reader delivers matters.
    for (auto& bytes : bad) raw->write(&bytes);
    // valid is const, so a copy gives write a pointer to non-const data.
    auto copy = valid;
    ASSERT_TRUE(raw->write(&copy));
    ASSERT_TRUE(wait_until([&] { return inbox.size() >= 1; }));
    std::this_thread::sleep_for(Millis(50));
    // Exactly one sample after the pause means none of the malformed payloads produced a sample.
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(*inbox.at(0), good);
}

namespace {

/// A plain reader that counts the samples Fast DDS hands out for instances
/// that are not alive: proof that a peer's going produces them.
struct NotAliveCounter : fdds::DataReaderListener {
    // Incremented on a listener thread and read by the test thread, so it is atomic.
    std::atomic<int> not_alive{0};
    void on_data_available(fdds::DataReader* reader) override {
        TestMessage m;
        fdds::SampleInfo info;
        // Takes every available sample, counting those with no valid data or whose instance is not
        // alive.
        while (reader->take_next_sample(&m, &info) == ReturnCode_t::RETCODE_OK) {
            if (!info.valid_data || info.instance_state != fdds::ALIVE_INSTANCE_STATE) ++not_alive;
        }
    }
};

}  // namespace

// The observer's raw reader shows that each not-alive change is really handed out, while the
// subscriber's callback must see only the alive samples.
TEST_F(PubSub, NotAliveSamplesNeverReachTheCallback) {
    // A navigation status read from a default sample would be "goal reached".
    RawParticipant observer(domain, "observer");
    NotAliveCounter counter;
    ddsplain::ReaderHolder raw_reader(observer.get(), "status",
                                      fdds::TypeSupport(new TestMessagePubSubType()),
                                      subscriber_reader_qos(false), &counter);
    ASSERT_TRUE(raw_reader);

    Inbox<TestMessage> inbox;
    auto* sub = b->create_subscriber<TestMessagePubSubType>("status", config_subscriber::DEFAULT);
    ASSERT_NE(sub, nullptr);
    sub->set_incoming_msg_callback(inbox.callback());
    // The RTPS-level writer can send the not-alive change kinds the test needs, next to ordinary
    // samples.
    RtpsWriter<TestMessagePubSubType> bridge(domain, "status", true);
    ASSERT_TRUE(bridge.ok());
    ASSERT_TRUE(wait_until([&] { return sub->has_publishers() && raw_reader.matched() == 1; }));

    TestMessage status;
    status.str1("moving");
    status.int1(1);
    const std::vector<eprosima::fastrtps::rtps::ChangeKind_t> not_alive = {
        eprosima::fastrtps::rtps::NOT_ALIVE_DISPOSED,
        eprosima::fastrtps::rtps::NOT_ALIVE_UNREGISTERED,
        eprosima::fastrtps::rtps::NOT_ALIVE_DISPOSED_UNREGISTERED,
    };
    // Each round writes an alive sample, waits for it in the inbox, then writes one not-alive kind
    // and waits for the observer to count it; the exact count i + 1 in the next round shows the
    // not-alive change added nothing to the inbox.
    for (size_t i = 0; i < not_alive.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(bridge.write(status));
        ASSERT_TRUE(wait_until([&] { return inbox.size() == i + 1; }));
        // seen is the count before the not-alive write, so only a new not-alive sample ends the
        // wait below.
        const int seen = counter.not_alive;
        ASSERT_TRUE(bridge.write_not_alive(not_alive[i]));
        ASSERT_TRUE(wait_until([&] { return counter.not_alive > seen; }, Millis(1000)))
            << "Fast DDS handed out no sample that is not alive";
    }
    status.str1("arrived");
    ASSERT_TRUE(bridge.write(status));
    ASSERT_TRUE(wait_until([&] { return inbox.size() == not_alive.size() + 1; }));
    std::this_thread::sleep_for(Millis(20));
    ASSERT_EQ(inbox.size(), not_alive.size() + 1);
    // int1 is 1 in every delivered sample, so none of them had a default int1.
    for (size_t i = 0; i < inbox.size(); ++i) EXPECT_EQ(inbox.at(i)->int1(), 1) << i;
    EXPECT_EQ(inbox.at(not_alive.size())->str1(), "arrived");
}

TEST_F(PubSub, BigMsgLetsSamplesExceedTheTypeMaximum) {
    // CompressedImage's maximum serialised size is 368 bytes.
    auto* big_pub =
        a->create_publisher<CompressedImagePubSubType>("img", config_publisher::BIG_MSG);
    auto* small_pub =
        a->create_publisher<CompressedImagePubSubType>("img2", config_publisher::DEFAULT);
    auto* big_sub =
        b->create_subscriber<CompressedImagePubSubType>("img", config_subscriber::BIG_MSG);
    auto c = DDSParticipant::createParticipant("c", config_participant::DEFAULT, domain);
    // small_sub sits in a third participant with the default config on the BIG_MSG publisher's
    // topic, so it shows what a reader without BIG_MSG gets from such a writer.
    auto* small_sub =
        c->create_subscriber<CompressedImagePubSubType>("img", config_subscriber::DEFAULT);
    auto* sub2 =
        b->create_subscriber<CompressedImagePubSubType>("img2", config_subscriber::BIG_MSG);
    ASSERT_TRUE(big_pub && small_pub && big_sub && small_sub && sub2);
    Inbox<CompressedImage> big_inbox, small_inbox, inbox2;
    big_sub->set_incoming_msg_callback(big_inbox.callback());
    small_sub->set_incoming_msg_callback(small_inbox.callback());
    sub2->set_incoming_msg_callback(inbox2.callback());
    ASSERT_TRUE(wait_until([&] {
        return big_sub->has_publishers() && small_sub->has_publishers() &&
               small_pub->has_subscribers();
    }));

    auto image = boost::make_shared<CompressedImage>();
    image->format("jpeg");
    image->data(pattern(64 * 1024));
    // The 64 KiB image is far beyond the type maximum, so the default publisher refuses it while
    // the BIG_MSG one sends it.
    EXPECT_FALSE(small_pub->publish(image)) << "too large for the preallocated writer";
    EXPECT_TRUE(big_pub->publish(image));
    ASSERT_TRUE(wait_until([&] { return big_inbox.size() == 1; }));
    EXPECT_EQ(*big_inbox.at(0), *image);

    auto thumb = boost::make_shared<CompressedImage>();
    thumb->data(pattern(100));
    EXPECT_TRUE(small_pub->publish(thumb)) << "within the maximum";
    EXPECT_TRUE(big_pub->publish(thumb));
    // Both inboxes are awaited: inbox2 gets the thumbnail from small_pub and small_inbox the one
    // from big_pub.
    ASSERT_TRUE(wait_until([&] { return inbox2.size() == 1 && small_inbox.size() == 1; }));
    EXPECT_EQ(*small_inbox.at(0), *thumb)
        << "the large sample never reached the preallocated reader";
    EXPECT_EQ(inbox2.size(), 1u);
}

TEST_F(PubSub, CallbackCanBeReplacedWhileSamplesArrive) {
    // Each publish returns once the reader has the sample, and has handed it
    // to the callback of the moment or kept it: none is in flight when the
    // writer's thread ends.
    auto* pub = a->create_publisher<TestMessagePubSubType>("t", config_publisher::WAIT_ACK);
    auto* sub = b->create_subscriber<TestMessagePubSubType>("t", config_subscriber::DEFAULT);
    ASSERT_TRUE(wait_until([&] { return pub->has_subscribers(); }));
    std::atomic<int> first{0}, second{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i) pub->publish(message("m", i));
        done = true;
    });
    // The callback rotates between counting into first, counting into second and unset, so samples
    // arrive under each state while the writer runs.
    for (int i = 0; !done; ++i) {
        if (i % 3 == 0)
            sub->set_incoming_msg_callback([&](boost::shared_ptr<TestMessage>) { ++first; });
        if (i % 3 == 1)
            sub->set_incoming_msg_callback([&](boost::shared_ptr<TestMessage>) { ++second; });
        if (i % 3 == 2) sub->set_incoming_msg_callback({});
    }
    writer.join();
    // Samples that arrive while the callback is unset are kept rather than counted, so the two
    // counts together cannot exceed the 300 published.
    EXPECT_LE(first + second, 300);
    // A sample written while no callback was set waits for this one too.
    std::atomic<int> last{0}, waiting{0};
    sub->set_incoming_msg_callback(
        [&](boost::shared_ptr<TestMessage> m) { ++(m->str1() == "end" ? last : waiting); });
    EXPECT_TRUE(pub->publish(message("end")));
    EXPECT_TRUE(wait_until([&] { return last == 1; }));
    // Only the latest kept sample outlasts a period without a callback, so at most one sample
    // other than "end" reaches this last callback.
    EXPECT_LE(waiting, 1);
}

// Participant a publishes loop and subscribes to loop_in, b does the reverse, so every sample
// travels from a to b and back.
TEST_F(PubSub, CallbacksMayPublishBackAndReplaceThemselves) {
    auto* pub = a->create_publisher<TestMessagePubSubType>("loop", config_publisher::DEFAULT);
    auto* sub = a->create_subscriber<TestMessagePubSubType>("loop_in", config_subscriber::DEFAULT);
    auto* sub_loop =
        b->create_subscriber<TestMessagePubSubType>("loop", config_subscriber::DEFAULT);
    auto* pub_b = b->create_publisher<TestMessagePubSubType>("loop_in", config_publisher::DEFAULT);
    ASSERT_TRUE(pub && sub && sub_loop && pub_b);
    ASSERT_TRUE(wait_until([&] {
        return pub->has_subscribers() && sub_loop->has_publishers() && pub_b->has_subscribers() &&
               sub->has_publishers();
    }));
    // b echoes "loop" back on "loop_in", and a answers up to 5: each answer
    // is published from inside a callback, and the chain stops at 5.
    sub_loop->set_incoming_msg_callback(
        [&](boost::shared_ptr<TestMessage> m) { pub_b->publish(m); });
    std::mutex mutex;
    std::vector<int> seen;
    std::vector<bool> answered;
    std::atomic<int> replaced{0};
    sub->set_incoming_msg_callback([&](boost::shared_ptr<TestMessage> m) {
        // The answer is published from inside a's callback; once int1 reaches 5 no answer is sent
        // and ok is false, which ends the chain.
        const bool ok = m->int1() < 5 && pub->publish(message("again", m->int1() + 1));
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(m->int1());
        answered.push_back(ok);
    });
    ASSERT_TRUE(pub->publish(message("start", 1)));
    // The chain has ended when the latest recorded answer failed; an empty record means nothing
    // has arrived yet.
    auto chain_ended = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !answered.empty() && !answered.back();
    };
    ASSERT_TRUE(wait_until(chain_ended));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The values must arrive as 1, 2, 3, 4, 5 in order, one per round trip.
        for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int>(i) + 1);
    }
    // The first sample adds 1 and replaces the callback from inside itself, the second then adds
    // 10, so 11 proves the replacement took effect for the next sample.
    sub->set_incoming_msg_callback([&](boost::shared_ptr<TestMessage>) {
        ++replaced;
        sub->set_incoming_msg_callback([&](boost::shared_ptr<TestMessage>) { replaced += 10; });
    });
    EXPECT_TRUE(pub->publish(message("after", 9)));
    EXPECT_TRUE(pub->publish(message("after", 9)));
    EXPECT_TRUE(wait_until([&] { return replaced == 11; })) << replaced;
}

namespace {

/// Holds a subscriber's deliverer at the end of its pass until a notification
/// has left its sample to it, then holds that notification until the
/// deliverer has returned: the narrowest interleaving of the two threads.
struct HandOffInterleaving {
    // The state is static because detail::probe is set to a plain function pointer, which cannot
    // carry captured state.
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline const void* subscriber = nullptr;
    static inline bool deliverer_at_pass_end = false;
    static inline bool notification_left = false;
    static inline bool deliverer_returned = false;

    // Only probes for the chosen subscriber count; each branch fires once, guarded by its flag, so
    // later passes go through unheld.
    static void probe(const void* sub, detail::ProbePoint point) {
        std::unique_lock<std::mutex> lock(mutex);
        if (sub != subscriber) return;
        if (point == detail::ProbePoint::delivery_pass_done && !deliverer_at_pass_end) {
            deliverer_at_pass_end = true;
            changed.notify_all();
            // The deliverer waits up to 2 s at the end of its pass for the notification to leave
            // its sample.
            changed.wait_for(lock, Millis(2000), [] { return notification_left; });
        } else if (point == detail::ProbePoint::delivery_left && !notification_left) {
            notification_left = true;
            changed.notify_all();
            // Bounded: the deliverer's next pass may need a lock that Fast DDS
            // holds on this thread.
            changed.wait_for(lock, Millis(300), [] { return deliverer_returned; });
        }
    }
    static void raise(bool& flag) {
        std::lock_guard<std::mutex> lock(mutex);
        flag = true;
        changed.notify_all();
    }
    // Returns false if the flag is not raised within 2 s, which the caller turns into a failure.
    static bool wait_for(const bool& flag) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, Millis(2000), [&] { return flag; });
    }
};

}  // namespace

// A status is left waiting at the reader before any callback is set, so setting the callback
// starts a delivery pass on the deliverer thread.
TEST_F(PubSub, SampleArrivingAsADeliveryEndsIsNotStranded) {
    auto* pub = a->create_publisher<TestMessagePubSubType>("status", config_publisher::DEFAULT);
    auto* sub = b->create_subscriber<TestMessagePubSubType>("status", config_subscriber::DEFAULT);
    ASSERT_TRUE(pub && sub);
    ASSERT_TRUE(wait_until([&] { return pub->has_subscribers() && sub->has_publishers(); }));
    ASSERT_TRUE(pub->publish(message("moving", 1)));
    std::this_thread::sleep_for(Millis(20));

    using H = HandOffInterleaving;
    // The subscriber is set before the probe is installed, so the very first probe call already
    // filters on it.
    H::subscriber = sub;
    detail::probe = &H::probe;
    Inbox<TestMessage> inbox;
    // Setting the callback delivers the waiting sample on this thread; the
    // final status is written while that delivery ends, and written only once.
    std::thread deliverer([&] {
        sub->set_incoming_msg_callback(inbox.callback());
        H::raise(H::deliverer_returned);
    });
    // The second publish starts only once the deliverer sits at the end of its pass, which gives
    // the notification its narrow window.
    ASSERT_TRUE(H::wait_for(H::deliverer_at_pass_end));
    EXPECT_TRUE(pub->publish(message("goal reached", 2)));
    deliverer.join();
    // The probe is removed before the checks, so later deliveries run without being held.
    detail::probe = nullptr;
    EXPECT_TRUE(H::notification_left) << "the interleaving did not happen";

    // Both samples must arrive in order, the second neither lost nor delivered twice.
    ASSERT_TRUE(wait_until([&] { return inbox.size() == 2; }, Millis(500))) << inbox.size();
    EXPECT_EQ(inbox.at(0)->str1(), "moving");
    EXPECT_EQ(inbox.at(1)->str1(), "goal reached");
}

// Fast DDS reports each match and unmatch on its own thread; two that run at
// once may both carry the sum of their changes, and a report may come after
// a later one. The count follows the totals, whatever the order.
TEST(MatchCount, FollowsTheTotalsOfReportsThatComeMergedOrLate) {
    // Each report holds the status fields passed to take, plus the count and the joined result
    // expected once it is taken.
    struct Report {
        int32_t total;
        int32_t current;
        int32_t change;
        uint32_t count;  // expected afterwards
        bool joined;     // expected of this report
    };
    struct Case {
        const char* name;
        std::vector<Report> reports;
    };
    const std::vector<Case> cases = {
        {"one at a time",
         {{1, 1, 1, 1, true}, {2, 2, 1, 2, true}, {2, 1, -1, 1, false}, {2, 0, -1, 0, false}}},
        {"a match that carries an unmatch reported before it",
         {{1, 1, 1, 1, true}, {1, 0, -1, 0, false}, {2, 1, 0, 1, true}}},
        {"an unmatch and a match that both carry the sum",
         {{1, 1, 1, 1, true}, {2, 1, 0, 1, true}, {2, 1, 0, 1, false}}},
        {"a match reported after the next one", {{2, 2, 2, 2, true}, {1, 1, 1, 2, false}}},
        {"an unmatch reported after the next match",
         {{1, 1, 1, 1, true}, {2, 1, 0, 1, true}, {1, 0, -1, 1, false}}},
        {"an unmatch of nothing", {{0, 0, -1, 0, false}}},
    };
    // A fresh MatchTotals for each case; in the late-match case the report with total 2 sets the
    // count to 2, and the later report with total 1 is stale, so the count stays 2 and it does not
    // count as joined.
    for (const Case& c : cases) {
        ddsinterface::detail::MatchTotals totals;
        for (size_t i = 0; i < c.reports.size(); ++i) {
            const Report& r = c.reports[i];
            fdds::PublicationMatchedStatus status;
            status.total_count = r.total;
            status.current_count = r.current;
            status.current_count_change = r.change;
            EXPECT_EQ(totals.take(status), r.joined) << c.name << ", report " << i;
            EXPECT_EQ(totals.current(), r.count) << c.name << ", report " << i;
        }
    }
}
