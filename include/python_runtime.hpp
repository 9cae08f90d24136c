// The Python-facing runtime: conversions between C++ and Python values, the
// release of the interpreter lock around DDS waits, the interpreter's exit and
// forked children. Controllers hold logic only and use these.
#pragma once

#include <boost/python/list.hpp>
#include <boost/python/object.hpp>

#include <functional>
#include <utility>
#include <vector>

namespace ToviUtils {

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
    // before_parking runs, without the interpreter lock, if the thread comes
    // back after the exit began and is parked for good: it lets go of what the
    // thread holds that others may still need (a mutex).
    explicit ScopedGilRelease(std::function<void()> before_parking);
    ~ScopedGilRelease();
    ScopedGilRelease(const ScopedGilRelease&) = delete;
    ScopedGilRelease& operator=(const ScopedGilRelease&) = delete;

    // Whether the lock was given up (false: the scope runs with it).
    bool released() const { return _state != nullptr; }

  private:
    void* _state;
    std::function<void()> _before_parking;
};

// Called by the exit hook, holding the interpreter lock, before the interpreter
// finalises. A thread that takes the interpreter lock back during finalisation
// is ended by the interpreter from inside our C++ frames, which aborts the
// process: so the threads already on their way back get the lock now, no
// thread releases it from here on, and a (daemon) thread that would come back
// later stays parked until the process ends.
void prepare_interpreter_exit();

// Marks the interpreter's exit as begun: long waits of other threads end early
// and no new registration starts.
void request_interpreter_exit();
bool interpreter_exit_requested();

// Sleeps without holding the interpreter lock, in short slices, and raises the
// pending Python error (KeyboardInterrupt) as soon as a signal handler reports
// one. Returns early once the interpreter's exit is requested.
void interruptible_sleep_ms(int milliseconds);

// Changes in a child each time the process forks. DDS entities work only in
// the process that created them (their threads do not follow a fork): whoever
// holds one records the generation and compares before each use.
unsigned process_generation();

// Remembers which process created the object that holds it.
class ProcessOwner {
  public:
    ProcessOwner() : _generation(process_generation()) {}
    bool is_this_process() const { return _generation == process_generation(); }
    // ToviApplicationException with `what` unless is_this_process().
    void ensure_this_process(const char* what) const;

  private:
    unsigned _generation;
};

// Called before the process creates its first DDS entity.
void note_dds_in_use();

// In a forked child of a process that used DDS, the inherited DDS state must
// never be torn down: that would wait for threads that exist only in the
// parent. The child then ends, once the interpreter has finalised, without the
// C++ static destructors (standard streams are flushed first).
void skip_inherited_dds_teardown_at_exit();

// Keeps what ptr holds alive for good, without running its destructor: for a
// DDS entity of the parent process, whose destruction would hang a child.
template <class Ptr>
void abandon(Ptr& ptr) {
    if (ptr) new Ptr(std::move(ptr));
    ptr = Ptr();
}

}  // namespace detail

}  // namespace ToviUtils
