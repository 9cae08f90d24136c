// Small helpers shared by the application core and the controllers.
#pragma once

#include <boost/python/list.hpp>
#include <boost/python/object.hpp>

#include <vector>

namespace ToviUtils {

// The double nearest to pi.
constexpr double PI = 3.141592653589793;

double rad2deg(double x);
double deg2rad(double x);

namespace PythonUtils {

template <typename T>
boost::python::list std_vector_to_py_list(const std::vector<T>& vector) {
    boost::python::list list;
    for (const auto& element : vector) list.append(element);
    return list;
}

// True only for Python's bool itself.
bool check_if_bool(const boost::python::object& obj);
// True for float and its subclasses; false for int and bool.
bool check_if_float(const boost::python::object& obj);

}  // namespace PythonUtils

namespace detail {

// Lets other Python threads run while the calling thread blocks in a DDS wait.
// Only what needs no Python object may run inside the scope. Does nothing when
// the thread does not hold the interpreter lock, or once the interpreter is
// about to finalise.
class ScopedGilRelease {
  public:
    ScopedGilRelease();
    ~ScopedGilRelease();
    ScopedGilRelease(const ScopedGilRelease&) = delete;
    ScopedGilRelease& operator=(const ScopedGilRelease&) = delete;

  private:
    void* _state;
};

// Called by the exit hook, holding the interpreter lock, before the interpreter
// finalises. A thread that takes the interpreter lock back during finalisation
// is ended by the interpreter from inside our C++ frames, which aborts the
// process: so the threads already on their way back get the lock now, no
// thread releases it from here on, and a (daemon) thread that would come back
// later stays parked until the process ends.
void prepare_interpreter_exit();

// Marks the interpreter's exit as begun: long waits of other threads end early.
void request_interpreter_exit();
bool interpreter_exit_requested();

// Sleeps without holding the interpreter lock, in short slices, and raises the
// pending Python error (KeyboardInterrupt) as soon as a signal handler reports
// one. Returns early once the interpreter's exit is requested.
void interruptible_sleep_ms(int milliseconds);

}  // namespace detail

}  // namespace ToviUtils
