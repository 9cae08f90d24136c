/*
 * Drives a Scheduler over a SimClock that starts paused, so simulated time moves only when `step`
 * moves it. Tasks fire in time order and see the clock at their own due time; one-shot tasks are
 * removed once fired, and a task may cancel itself or schedule others. A separate test puts the
 * clock on a real-time factor.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_clock.hpp"

using namespace robot_bridge_sim;
using std::chrono::milliseconds;

namespace {

// Turns a duration into fractional milliseconds so the tests can compare against plain numbers.
double ms(SimDuration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct PausedSimClock : ::testing::Test {
    // A factor of 0.0 is the paused state; the last test moves the clock from there to a running
    // factor.
    SimClock clock{0.0};
    Scheduler scheduler{clock};
    std::vector<std::string> fired;
    /// A task that notes its name and the simulated time it saw.
    Scheduler::Task note(const std::string& name) {
        // The time is cut down to whole milliseconds, e.g. "a@30".
        return [this, name] { fired.push_back(name + "@" + std::to_string(int(ms(clock.now())))); };
    }
};

}  // namespace

TEST_F(PausedSimClock, StepFiresEveryPeriodAtItsOwnTimeInTimeOrder) {
    scheduler.every(milliseconds(30), note("a"));
    scheduler.every(milliseconds(50), note("b"));
    scheduler.after(milliseconds(45), note("once"));
    // Within 100 ms: a fires at 30, 60 and 90, b at 50 and 100, and once at 45, six firings in
    // all; the step's end of 100 is included.
    EXPECT_EQ(scheduler.step(milliseconds(100)), 6u);
    EXPECT_EQ(fired,
              (std::vector<std::string>{"a@30", "once@45", "b@50", "a@60", "a@90", "b@100"}));
    EXPECT_EQ(ms(clock.now()), 100);
    EXPECT_EQ(scheduler.size(), 2u) << "the one-shot task is gone";
}

TEST_F(PausedSimClock, PausedClockStandsStillAndFiresNothingByItself) {
    scheduler.every(milliseconds(1), note("a"));
    const auto before = clock.now();
    // While paused, nothing comes due by itself, there is no real time to wait for, and a zero
    // step fires nothing.
    EXPECT_EQ(scheduler.run_due(), 0u);
    EXPECT_EQ(clock.now(), before);
    EXPECT_FALSE(scheduler.real_wait()) << "nothing to wait for while paused";
    EXPECT_EQ(scheduler.step(milliseconds(0)), 0u);
}

TEST_F(PausedSimClock, TaskMayCancelItselfAndScheduleOthers) {
    Scheduler::Id self = 0;
    // `self` is captured by reference because it is only assigned once `every` returns. On the
    // second tick, at 20 ms, the task cancels itself and schedules one task 5 ms later, at 25.
    self = scheduler.every(milliseconds(10), [&] {
        fired.push_back("tick");
        if (fired.size() == 2) {
            scheduler.cancel(self);
            scheduler.after(milliseconds(5), note("after"));
        }
    });
    scheduler.step(milliseconds(100));
    EXPECT_EQ(fired, (std::vector<std::string>{"tick", "tick", "after@25"}));
    EXPECT_FALSE(scheduler.cancel(self));
}

TEST_F(PausedSimClock, HugeStepOverShortPeriodIsBoundedAndDropsTheBacklog) {
    size_t count = 0;
    // A period of one SimDuration tick over 1000 ms is capped at kMaxFirings, yet the clock still
    // reaches the step's end; the skipped backlog is not replayed afterwards.
    scheduler.every(SimDuration(1), [&] { ++count; });
    EXPECT_EQ(scheduler.step(milliseconds(1000)), Scheduler::kMaxFirings);
    EXPECT_EQ(count, Scheduler::kMaxFirings);
    EXPECT_EQ(ms(clock.now()), 1000);
    EXPECT_EQ(scheduler.step(SimDuration(1)), 1u) << "resumes one period after the step";
}

TEST(SimClock, RunningClockFollowsItsFactorAndNeverGoesBack) {
    SimClock clock(0.0);
    clock.advance_to(milliseconds(500));
    // A step backwards is ignored.
    clock.advance_to(milliseconds(100));
    EXPECT_EQ(ms(clock.now()), 500);
    // At a factor of 1000, ten simulated seconds take 10 real milliseconds.
    clock.run(1000.0);
    const auto before = SimClock::Real::now();
    const auto wait = clock.real_until(clock.now() + std::chrono::seconds(10));
    // Ten simulated seconds, less the real time between the two readings of
    // the clock, which a busy machine may stretch.
    const auto between = SimClock::Real::now() - before;
    ASSERT_TRUE(wait);
    EXPECT_LE(*wait, milliseconds(10));
    EXPECT_GE(*wait, milliseconds(10) - between);
    clock.pause();
    EXPECT_TRUE(clock.paused());
    // A paused clock gives no real wait.
    EXPECT_FALSE(clock.real_until(clock.now() + milliseconds(1)));
}
