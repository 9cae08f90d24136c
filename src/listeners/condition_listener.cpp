#include "listeners/condition_listener.hpp"

#include <atomic>

namespace {

constexpr int64_t kNotFrozen = INT64_MIN;
std::atomic<int64_t> g_frozen_ns{kNotFrozen};

}  // namespace

namespace ToviUtils {
namespace detail {

std::chrono::system_clock::time_point hold_off_clock_now() {
    const int64_t frozen = g_frozen_ns.load(std::memory_order_relaxed);
    if (frozen == kNotFrozen) return std::chrono::system_clock::now();
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(frozen)));
}

}  // namespace detail
}  // namespace ToviUtils

void tovi_test_freeze_system_clock(int64_t ns_since_epoch) {
    g_frozen_ns.store(ns_since_epoch == kNotFrozen ? kNotFrozen + 1 : ns_since_epoch);
}

void tovi_test_release_system_clock() {
    g_frozen_ns.store(kNotFrozen);
}

ConditionListener::ConditionListener(BaseController* ctrl_ptr,
                                     const boost::python::object& callback)
    : BaseListener(ctrl_ptr, callback, 0, true),
      _last_state(false),
      _counting(false),
      last_time() {}

void ConditionListener::check() {
    if (_counting) {
        // Truncated toward zero: exactly 1000 whole milliseconds still hold.
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            ToviUtils::detail::hold_off_clock_now() - last_time);
        if (elapsed.count() > kHoldOffMs) _counting = false;
        return;
    }
    const bool state = condition();
    if (state && !_last_state) {
        // Handled before the call: a poll nested in the callable does not
        // fire it again for the same edge.
        const auto time_before = last_time;
        _last_state = true;
        _counting = true;
        last_time = ToviUtils::detail::hold_off_clock_now();
        try {
            _callback->call();
        } catch (...) {
            // A callable that raises leaves the state of before this poll: the
            // next poll calls it again while the condition holds.
            _last_state = false;
            _counting = false;
            last_time = time_before;
            throw;
        }
        // The hold-off counts from the end of the call.
        last_time = ToviUtils::detail::hold_off_clock_now();
        _counting = true;
    }
    _last_state = state;
}
