// The slots of the inbound road on their own: what a subscriber callback
// stores and what a reader on the polling thread gets back.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <thread>
#include <vector>

#include "controllers/inbound.hpp"
#include "TestMessagePubSubTypes.h"

namespace {

using inbound::Seq;
using Ptr = boost::shared_ptr<TestMessage>;

// Each call builds a new shared sample, so tests can compare pointers to tell which exact sample a
// slot handed back.
Ptr message(const std::string& text, int32_t n) {
    auto m = boost::make_shared<TestMessage>();
    m->str1(text);
    m->int1(n);
    return m;
}

// Stores the way a subscriber callback must: under the slot's own mutex, held across put_locked.
// It returns whatever the slot gives back, which is null when nothing was replaced or refused.
template <class Slot>
Ptr store(Slot& slot, Ptr sample) {
    boost::mutex::scoped_lock lock(slot.mutex());
    return slot.put_locked(std::move(sample));
}

// Each store bumps the slot's sequence by one, so three stores give seq 3. newer_than returns the
// sample only when seq is past the reader's count, and it moves that count up to seq.
TEST(LatestSlot, ABurstIsOneChangeWithTheNewestSample) {
    boost::mutex mutex;
    inbound::Latest<TestMessage> slot(mutex);
    Seq handled = 0;
    EXPECT_FALSE(slot.newer_than(handled));
    EXPECT_FALSE(slot.get());

    const Ptr first = message("a", 1);
    // Nothing was stored before, so nothing comes back.
    EXPECT_FALSE(store(slot, first));
    // The replaced sample goes back to the caller, unchanged.
    EXPECT_EQ(store(slot, message("b", 2)), first);
    // The third store hands back the second sample, whose int1 is 2.
    EXPECT_EQ(store(slot, message("c", 3))->int1(), 2);
    EXPECT_EQ(slot.seq(), 3u);

    const Ptr newest = slot.newer_than(handled);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->int1(), 3);
    // The count jumps from 0 straight to 3, so the reader sees the three stores as a single
    // change.
    EXPECT_EQ(handled, 3u);
    EXPECT_FALSE(slot.newer_than(handled));
    // Every reader keeps its own count.
    Seq other = 0;
    // A second reader at 0 gets the very same pointer that the first reader got.
    EXPECT_EQ(slot.newer_than(other), newest);
}

TEST(LatestSlot, ClearIsAChangeWithoutASample) {
    boost::mutex mutex;
    inbound::Latest<TestMessage> slot(mutex);
    Seq handled = 0;
    store(slot, message("a", 1));
    // Clearing bumps seq to 2 and leaves no sample, so the next newer_than uses up that change and
    // returns null.
    slot.clear();
    EXPECT_FALSE(slot.newer_than(handled));
    EXPECT_EQ(handled, 2u);
    EXPECT_FALSE(slot.get());
    store(slot, message("b", 2));
    EXPECT_EQ(slot.newer_than(handled)->int1(), 2);
}

// The hook set by on_first runs for sample 1 only; stores 2 and 3 do not call it.
TEST(LatestSlot, FirstHookSeesOnlyTheFirstSample) {
    boost::mutex mutex;
    inbound::Latest<TestMessage> slot(mutex);
    std::vector<int32_t> seen;
    slot.on_first([&](const TestMessage& m) { seen.push_back(m.int1()); });
    for (int32_t n : {1, 2, 3}) store(slot, message("x", n));
    EXPECT_EQ(seen, std::vector<int32_t>{1});
}

TEST(LatestByKeySlot, KeepsTheNewestSampleOfEachKey) {
    boost::mutex mutex;
    // The key function is str1, so "left" and "right" each keep their own newest sample.
    inbound::LatestByKey<TestMessage> slot(mutex, [](const TestMessage& m) { return m.str1(); });
    Seq handled = 0;
    inbound::LatestByKey<TestMessage>::Map map;
    EXPECT_FALSE(slot.newer_than(handled, map));
    store(slot, message("left", 1));
    store(slot, message("right", 2));
    store(slot, message("left", 3));
    // newer_than fills the map with the newest sample per key: "left" holds 3 because 3 replaced
    // 1.
    ASSERT_TRUE(slot.newer_than(handled, map));
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map["left"]->int1(), 3);
    EXPECT_EQ(map["right"]->int1(), 2);
    EXPECT_FALSE(slot.newer_than(handled, map));
}

// With capacity 3, samples 1 to 3 are queued and 4 and 5 are handed back. seq counts only the
// three that were queued.
TEST(InboxSlot, QueuesInOrderAndCountsWhatAFullQueueDrops) {
    boost::mutex mutex;
    inbound::Inbox<TestMessage> inbox(mutex, 3);
    for (int32_t n = 1; n <= 5; ++n) {
        const Ptr sample = message("m", n);
        // A dropped sample comes back; an accepted one stays in the queue.
        EXPECT_EQ(store(inbox, sample) == sample, n > 3) << n;
    }
    EXPECT_EQ(inbox.size(), 3u);
    EXPECT_EQ(inbox.seq(), 3u);  // only what was queued counts
    EXPECT_EQ(inbox.dropped(), 2u);
    // take_dropped returns the count and resets it to zero, while dropped() only reads it.
    EXPECT_EQ(inbox.take_dropped(), 2u);
    EXPECT_EQ(inbox.take_dropped(), 0u);

    Ptr out;
    ASSERT_TRUE(inbox.pop(out));
    EXPECT_EQ(out->int1(), 1);
    // A pop frees one place, so 6 is accepted, the queue ends as 2, 3, 6, and no new drop is
    // counted.
    store(inbox, message("m", 6));  // room again
    std::vector<int32_t> rest;
    while (inbox.pop(out)) rest.push_back(out->int1());
    EXPECT_EQ(rest, (std::vector<int32_t>{2, 3, 6}));
    EXPECT_EQ(inbox.take_dropped(), 0u);
}

TEST(InboxSlot, ZeroCapacityDropsEverything) {
    boost::mutex mutex;
    // Capacity 0 refuses every store, and each refusal is counted as a drop.
    inbound::Inbox<TestMessage> inbox(mutex, 0);
    store(inbox, message("m", 1));
    Ptr out;
    EXPECT_FALSE(inbox.pop(out));
    EXPECT_EQ(inbox.take_dropped(), 1u);
}

// A writer thread against a reader that polls: the reader sees strictly
// increasing samples, never a torn one, and finally the last.
TEST(LatestSlot, ReaderSeesOnlyNewerSamplesWhileAWriterStores) {
    boost::mutex mutex;
    inbound::Latest<TestMessage> slot(mutex);
    // The writer stores 20000 samples while this thread spins on newer_than. Each sample it sees
    // must be above the last one, and its str1 must match its int1.
    constexpr int32_t kSamples = 20000;
    std::thread writer([&] {
        for (int32_t n = 1; n <= kSamples; ++n) store(slot, message(std::to_string(n), n));
    });
    Seq handled = 0;
    int32_t last = 0;
    bool ordered = true;
    // The loop ends only once sample 20000 is seen. The count then ends at 20000 because each
    // store bumped seq exactly once.
    while (last < kSamples) {
        if (const Ptr sample = slot.newer_than(handled)) {
            ordered = ordered && sample->int1() > last &&
                      sample->str1() == std::to_string(sample->int1());
            last = sample->int1();
        }
    }
    writer.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(handled, static_cast<Seq>(kSamples));
}

}  // namespace
