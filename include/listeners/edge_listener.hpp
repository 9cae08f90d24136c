// A condition listener: it calls its callable, without arguments, when its
// condition becomes true, and then tests nothing until a poll finds more than
// 1000 ms of wall-clock time gone since the call. That poll ends the hold-off
// without testing.
#pragma once

#include <boost/python/object_fwd.hpp>

#include <chrono>
#include <cstdint>

#include "listeners/base_listener.hpp"

namespace ToviUtils {
namespace detail {

// The wall clock of the hold-off: the system clock, which tests may shift.
std::chrono::system_clock::time_point wall_clock_now();

}  // namespace detail
}  // namespace ToviUtils

// Stops the hold-off's wall clock at `ns` nanoseconds since the epoch, or
// lets it run with the system clock again when `ns` is 0. For the test
// suites, which reach it through the module's shared object; nothing in the
// SDK calls it.
extern "C" void tovi_test_set_wall_clock_ns(int64_t ns);

class EdgeListener : public BaseListener {
  public:
    static constexpr int64_t kHoldOffMs = 1000;

    EdgeListener(BaseController* ctrl_ptr, const boost::python::object& callback);

    // A Python error of the condition or of the callable leaves the listener
    // as it was before the poll.
    void check() final;

  protected:
    // Evaluated on every poll outside the hold-off.
    virtual bool condition() = 0;

  private:
    bool _last_state = false;
    bool _counting = false;
    std::chrono::system_clock::time_point _last_time{};
};
