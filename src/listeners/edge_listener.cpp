/*
 * Calls a parameterless callable when condition() turns from false to true, then skips polling for
 * a hold-off. The hold-off is measured on a wall clock that can be frozen at a fixed nanosecond
 * value.
 */
#include "listeners/edge_listener.hpp"

#include <atomic>

namespace {

std::atomic<int64_t> g_frozen_wall_clock_ns{0};  // 0: the system clock

}  // namespace

namespace ToviUtils {
namespace detail {

std::chrono::system_clock::time_point wall_clock_now() {
    const int64_t frozen = g_frozen_wall_clock_ns.load(std::memory_order_relaxed);
    if (frozen == 0) return std::chrono::system_clock::now();
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(frozen)));
}

}  // namespace detail
}  // namespace ToviUtils

// Any nonzero ns freezes wall_clock_now at that instant, and 0 returns it to the system clock.
extern "C" __attribute__((visibility("default"))) void tovi_test_set_wall_clock_ns(int64_t ns) {
    g_frozen_wall_clock_ns.store(ns, std::memory_order_relaxed);
}

EdgeListener::EdgeListener(BaseController* ctrl_ptr, const boost::python::object& callback)
    : BaseListener(ctrl_ptr, callback, 0, true) {}

void EdgeListener::check() {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    if (_counting) {
        // Truncated toward zero: a call 1000.9 ms ago still holds off.
        const auto elapsed =
            duration_cast<milliseconds>(ToviUtils::detail::wall_clock_now() - _last_time);
        if (elapsed.count() > kHoldOffMs) _counting = false;
        return;
    }
    const bool any = condition();
    if (any && !_last_state) {
        _callback->call();
        // The hold-off starts after the call returns, so a slow callable lengthens the quiet time.
        _last_time = ToviUtils::detail::wall_clock_now();
        _counting = true;
    }
    // Stored even when false, so the next true after a false counts as a new edge; while the
    // hold-off runs it is not updated.
    _last_state = any;
}
