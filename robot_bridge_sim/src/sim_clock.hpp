// The robot's own time. Simulated time runs at a factor of real time, stands
// still while paused, and moves by steps that the control channel asks for,
// so that tests of timed behaviour step the clock instead of sleeping.
//
// The scheduler fires tasks by simulated time (periodic publishers, one-shot
// events of a module) on the main thread.
#pragma once

#include "config.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace robot_bridge_sim {

using SimDuration = std::chrono::nanoseconds;

class SimClock {
  public:
    using Real = std::chrono::steady_clock;

    /// Starts at 0, running at `factor` (0: paused).
    explicit SimClock(double factor = 1.0);

    /// Simulated time since the start; safe from any thread.
    SimDuration now() const;
    /// Runs at `factor` times real time from now on (factor > 0).
    void run(double factor);
    void pause();
    bool paused() const;
    double factor() const;
    /// Moves simulated time to `t` (never backwards).
    void advance_to(SimDuration t);
    /// Real time until simulated time `t`, at the present factor; none while paused.
    std::optional<Real::duration> real_until(SimDuration t) const;
    /// {"time_ms", "mode": "running"|"paused", "factor"}
    Json status() const;

  private:
    SimDuration now_locked(Real::time_point real) const;
    mutable std::mutex _mutex;
    SimDuration _base{0};
    Real::time_point _real_base;
    double _factor;
};

class Scheduler {
  public:
    using Id = uint64_t;
    using Task = std::function<void()>;
    /// Firings in one step at most: a huge step over a short period must not
    /// stall the main loop. What is still due after it starts again from the
    /// step's end (a backlog is dropped, not replayed).
    static constexpr size_t kMaxFirings = 100000;
    /// Firings in one run_due at most, so that a fast clock leaves the main
    /// loop time for the control channel.
    static constexpr size_t kMaxFiringsPerRun = 1000;

    explicit Scheduler(SimClock& clock) : _clock(clock) {}

    /// Fires `task` every `period` of simulated time, first one period from now.
    Id every(SimDuration period, Task task);
    /// Fires `task` once, `delay` of simulated time from now.
    Id after(SimDuration delay, Task task);
    /// False when `id` is not scheduled (any more).
    bool cancel(Id id);
    size_t size() const { return _tasks.size(); }

    /// Fires every task that is due by the clock's present time, in time order.
    size_t run_due();
    /// Moves the clock forward by `delta`, firing the due tasks in time order
    /// at their own times. Returns the number of firings.
    size_t step(SimDuration delta);
    /// Real time until the next task is due; none when nothing is scheduled
    /// or the clock is paused.
    std::optional<SimClock::Real::duration> real_wait() const;

  private:
    struct Entry {
        SimDuration due;
        SimDuration period;  // 0: once
        Task task;
    };
    /// Fires tasks due by `until` (moving the clock to each due time when
    /// `move_clock`), at most `max`; returns the firings.
    size_t fire_until(SimDuration until, bool move_clock, size_t max);
    std::map<Id, Entry>::iterator earliest();

    SimClock& _clock;
    std::map<Id, Entry> _tasks;
    Id _next_id = 1;
};

}  // namespace robot_bridge_sim
