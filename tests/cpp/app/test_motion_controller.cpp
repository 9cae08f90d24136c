// The motion controller on a participant of its own, read by a second one.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "controllers/motion_controller.hpp"
#include "dds_names/dds_names.hpp"
#include "domain_ids.hpp"
#include "exceptions/tovi_exception.hpp"

namespace {

using ddsinterface::DDSParticipant;
using ddsinterface::DDSParticipantPtr;

// Keeps every Twist that arrives on the velocity topic.
class CmdVelReader {
  public:
    // The reader uses its own participant on the same domain. Its callback copies each Twist under
    // the mutex and wakes every waiter.
    explicit CmdVelReader(uint32_t domain)
        : _participant(DDSParticipant::createParticipant("reader", 0, domain)) {
        auto* sub = _participant->create_subscriber<TwistPubSubType>(DDS_CMDVEL_TOPIC, 0);
        sub->set_incoming_msg_callback([this](boost::shared_ptr<Twist> sample) {
            std::lock_guard<std::mutex> lock(_mutex);
            _samples.push_back(*sample);
            _arrived.notify_all();
        });
    }

    // Waits until `count` samples have arrived (up to 5 s) and returns them all.
    std::vector<Twist> wait_for(size_t count) {
        // With count 0 this returns a snapshot at once. On timeout it still returns what arrived,
        // so callers must check the size.
        std::unique_lock<std::mutex> lock(_mutex);
        _arrived.wait_for(lock, std::chrono::seconds(5), [&] { return _samples.size() >= count; });
        return _samples;
    }

  private:
    DDSParticipantPtr _participant;
    std::mutex _mutex;
    std::condition_variable _arrived;
    std::vector<Twist> _samples;
};

// The stop sample has every velocity component and time equal to zero.
bool is_zero(const Twist& t) {
    return t.linear().x() == 0 && t.linear().y() == 0 && t.linear().z() == 0 &&
           t.angular().x() == 0 && t.angular().y() == 0 && t.angular().z() == 0 && t.time() == 0;
}

void wait_until_matched(MotionController& motion, CmdVelReader& reader) {
    // Publishing needs a matched reader: send probes until the first one arrives.
    for (int i = 0; i < 100 && reader.wait_for(0).empty(); ++i) {
        // Probes carry time -1, so is_zero can never mistake one for a stop sample.
        motion.set_velocities(0.0, 0.0, 0.0, -1.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // If none of up to 100 probes arrived, this waits up to 5 s more and then fails.
    ASSERT_FALSE(reader.wait_for(1).empty());
}

TEST(MotionController, OnePublisherPerParticipantAndAStopWhenDestroyed) {
    const uint32_t domain = tovi_test::next_domain_id();
    CmdVelReader reader(domain);
    DDSParticipantPtr participant = DDSParticipant::createParticipant("app", 0, domain);
    ASSERT_TRUE(participant);

    auto first = boost::make_shared<MotionController>("app", participant, false, json::object());
    try {
        // The first controller already holds the velocity topic's publisher on this participant,
        // so a second one throws ToviMotionException.
        MotionController second("app", participant, false, json::object());
        FAIL() << "two motion controllers on one participant";
    } catch (const ToviMotionException& e) {
        EXPECT_STREQ("Could not create CmdVel DDS publisher", e.what());
    }
    wait_until_matched(*first, reader);
    // before counts the probes already received, so the samples checked next start after them.
    const size_t before = reader.wait_for(0).size();
    first->set_velocities(1.0, 2.0, 3.0, 4.0);
    // Dropping the only holder destroys the controller. It sends one all-zero Twist, which arrives
    // after the 1, 2, 3, 4 command.
    first.reset();
    std::vector<Twist> samples = reader.wait_for(before + 2);
    ASSERT_EQ(samples.size(), before + 2);
    EXPECT_EQ(samples[before].linear().x(), 1.0);
    EXPECT_EQ(samples[before].time(), 4.0);
    EXPECT_TRUE(is_zero(samples[before + 1]));

    // The publisher went with the first controller: the name is free again.
    MotionController again("app", participant, false, json::object());
    wait_until_matched(again, reader);
}

TEST(MotionController, ShutdownStopsAndReleasesTheParticipant) {
    const uint32_t domain = tovi_test::next_domain_id();
    CmdVelReader reader(domain);
    DDSParticipantPtr participant = DDSParticipant::createParticipant("app", 0, domain);
    // The weak pointer shows whether the controller's reference is the last one left after the
    // local one is reset.
    boost::weak_ptr<DDSParticipant> watched = participant;
    MotionController motion("app", participant, false, json::object());
    participant.reset();
    wait_until_matched(motion, reader);
    const size_t before = reader.wait_for(0).size();

    // shutdown sends a single stop sample and lets go of the participant, which then expires.
    motion.shutdown();
    EXPECT_TRUE(watched.expired());
    std::vector<Twist> samples = reader.wait_for(before + 1);
    ASSERT_EQ(samples.size(), before + 1);
    EXPECT_TRUE(is_zero(samples.back()));
    // Still safe to use, and to destroy: nothing more is sent.
    motion.set_velocities(1.0, 0.0, 0.0, 0.0);
    motion.stop_motion();
    motion.shutdown();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // After 100 ms the count is unchanged, so the calls made after shutdown sent nothing.
    EXPECT_EQ(reader.wait_for(0).size(), before + 1);
}

}  // namespace
