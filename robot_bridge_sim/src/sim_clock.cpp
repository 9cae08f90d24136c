/*
 * Simulated time is kept as a base value plus the real time elapsed since a real anchor, scaled by
 * the factor. Every change of factor or jump first folds the elapsed part into the base and
 * re-anchors, all under one mutex, so time stays continuous across changes. The scheduler keeps
 * tasks in a map by id and scans it for the earliest due time. It fires tasks either at the
 * clock's present time (run_due) or while moving the clock to each task's due time (step).
 */
#include "sim_clock.hpp"

#include <algorithm>

namespace robot_bridge_sim {

SimClock::SimClock(double factor) : _real_base(Real::now()), _factor(std::max(0.0, factor)) {}

SimDuration SimClock::now_locked(Real::time_point real) const {
    // While paused, time stands still at the base; no real time is added.
    if (_factor <= 0) return _base;
    // Scaled in double nanoseconds so fractional factors work: with factor 2 and 500 ms of real
    // time since the anchor, 1 s is added to the base.
    const auto elapsed = std::chrono::duration<double, std::nano>(real - _real_base) * _factor;
    return _base + std::chrono::duration_cast<SimDuration>(elapsed);
}

SimDuration SimClock::now() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return now_locked(Real::now());
}

void SimClock::run(double factor) {
    std::lock_guard<std::mutex> lock(_mutex);
    const auto real = Real::now();
    // The time reached under the old factor is folded into the base before the factor changes, so
    // the new factor counts only from now. Without this, the whole span since the last anchor
    // would be rescaled and time could jump.
    _base = now_locked(real);
    _real_base = real;
    _factor = std::max(0.0, factor);
}

void SimClock::pause() {
    run(0.0);
}

bool SimClock::paused() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _factor <= 0;
}

double SimClock::factor() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _factor;
}

void SimClock::advance_to(SimDuration t) {
    std::lock_guard<std::mutex> lock(_mutex);
    const auto real = Real::now();
    // The max keeps time monotonic: a `t` in the past only re-anchors, at the present time.
    _base = std::max(now_locked(real), t);
    _real_base = real;
}

std::optional<SimClock::Real::duration> SimClock::real_until(SimDuration t) const {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_factor <= 0) return std::nullopt;
    // Simulated time still to go, turned into real time by dividing by the factor: 2 s left at
    // factor 4 is 500 ms of real time.
    const auto left = t - now_locked(Real::now());
    if (left <= SimDuration::zero()) return Real::duration::zero();
    return std::chrono::duration_cast<Real::duration>(
        std::chrono::duration<double, std::nano>(left) / _factor);
}

Json SimClock::status() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return {{"time_ms", std::chrono::duration<double, std::milli>(now_locked(Real::now())).count()},
            {"mode", _factor <= 0 ? "paused" : "running"},
            {"factor", _factor}};
}

Scheduler::Id Scheduler::every(SimDuration period, Task task) {
    const Id id = _next_id++;
    // A zero or negative period becomes 1 ns, so rescheduling always moves the due time forward
    // and fire_until cannot loop on one instant.
    period = std::max(period, SimDuration(1));
    _tasks[id] = {_clock.now() + period, period, std::move(task)};
    return id;
}

Scheduler::Id Scheduler::after(SimDuration delay, Task task) {
    const Id id = _next_id++;
    _tasks[id] = {_clock.now() + std::max(delay, SimDuration::zero()), SimDuration::zero(),
                  std::move(task)};
    return id;
}

bool Scheduler::cancel(Id id) {
    return _tasks.erase(id) != 0;
}

std::map<Scheduler::Id, Scheduler::Entry>::iterator Scheduler::earliest() {
    // Ties go to the task scheduled first (the smaller id).
    return std::min_element(_tasks.begin(), _tasks.end(), [](const auto& a, const auto& b) {
        // A linear scan over all tasks, made once per firing.
        return a.second.due < b.second.due;
    });
}

size_t Scheduler::fire_until(SimDuration until, bool move_clock, size_t max) {
    size_t fired = 0;
    while (fired < max) {
        auto it = earliest();
        if (it == _tasks.end() || it->second.due > until) break;
        // The clock jumps to the task's due time first, so the task reads its own time from now().
        if (move_clock) _clock.advance_to(it->second.due);
        // The task may schedule or cancel tasks, itself included.
        Task task = it->second.task;
        if (it->second.period == SimDuration::zero()) {
            _tasks.erase(it);
        } else {
            // Rescheduled before the run, so a periodic task that cancels itself removes its next
            // firing.
            it->second.due += it->second.period;
        }
        task();
        ++fired;
    }
    // Reached at the cap, and also when exactly `max` tasks fired with nothing left to fire; in
    // that case the loop below changes nothing.
    if (fired == max) {
        // What is still behind starts again from `until`: a backlog is dropped, not replayed.
        for (auto& [id, e] : _tasks) {
            if (e.due <= until) e.due = until + std::max(e.period, SimDuration(1));
        }
    }
    return fired;
}

size_t Scheduler::run_due() {
    // The clock is not moved, so a late task fires at the clock's present time rather than at its
    // own due time.
    return fire_until(_clock.now(), false, kMaxFiringsPerRun);
}

size_t Scheduler::step(SimDuration delta) {
    // A negative delta counts as zero.
    const SimDuration target = _clock.now() + std::max(delta, SimDuration::zero());
    const size_t fired = fire_until(target, true, kMaxFirings);
    // The clock always ends at the target, also when nothing fired or the cap stopped the firings
    // early.
    _clock.advance_to(target);
    return fired;
}

std::optional<SimClock::Real::duration> Scheduler::real_wait() const {
    std::optional<SimClock::Real::duration> wait;
    for (const auto& [id, e] : _tasks) {
        auto w = _clock.real_until(e.due);
        // While paused, real_until gives nothing for any task, so the wait stays empty.
        if (w && (!wait || *w < *wait)) wait = w;
    }
    return wait;
}

}  // namespace robot_bridge_sim
