// A listener that calls its callable, without arguments, when its condition
// turns true, then tests nothing until a poll finds more than 1000 ms of
// system-clock time gone since the call; that poll ends the hold-off without
// testing. An obstacle (or a reading) that stays fires again only after one
// test has found the condition false.
#pragma once

#include <chrono>
#include <cstdint>

#include "listeners/base_listener.hpp"

namespace ToviUtils {
namespace detail {

// The system clock that the hold-offs read. A test may freeze it at a time of
// its choosing (tovi_test_freeze_system_clock) to poll at exact elapsed times.
std::chrono::system_clock::time_point hold_off_clock_now();

}  // namespace detail
}  // namespace ToviUtils

// Test seam, reached with ctypes from the module's shared object: freeze the
// hold-off clock at `ns_since_epoch`, or let it follow the system clock again.
extern "C" __attribute__((visibility("default"))) void tovi_test_freeze_system_clock(
    int64_t ns_since_epoch);
extern "C" __attribute__((visibility("default"))) void tovi_test_release_system_clock();

class ConditionListener : public BaseListener {
  public:
    // Hold-off in whole milliseconds of system-clock time after a call.
    static constexpr int64_t kHoldOffMs = 1000;

    ConditionListener(BaseController* ctrl_ptr, const boost::python::object& callback);

    void check() override;

  protected:
    // The condition, tested on the polling thread. A Python error it raises,
    // or one of the callable, leaves the listener as it was before the poll.
    virtual bool condition() = 0;

  private:
    bool _last_state;
    bool _counting;
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> last_time;
};
