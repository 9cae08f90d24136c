#include "utils.hpp"

#include <Python.h>
#include <boost/python/errors.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ToviUtils {

double rad2deg(double x) {
    return (180.0 * x) / PI;
}

double deg2rad(double x) {
    return (PI * x) / 180.0;
}

namespace PythonUtils {

bool check_if_bool(const boost::python::object& obj) {
    return Py_TYPE(obj.ptr()) == &PyBool_Type;
}

bool check_if_float(const boost::python::object& obj) {
    return PyFloat_Check(obj.ptr()) != 0;
}

template boost::python::list std_vector_to_py_list(const std::vector<std::string>&);
template boost::python::list std_vector_to_py_list(const std::vector<unsigned char>&);
template boost::python::list std_vector_to_py_list(const std::vector<float>&);

}  // namespace PythonUtils

namespace detail {

namespace {

struct ReleaseState {
    std::mutex mutex;
    std::condition_variable returned;
    bool exiting = false;
    int returning = 0;  // threads between deciding to take the lock back and having it
};

// Never destroyed: a parked thread may still refer to it while the process ends.
ReleaseState& release_state() {
    static ReleaseState* state = new ReleaseState;
    return *state;
}

std::atomic<bool> exiting_flag{false};
std::atomic<bool> exit_requested_flag{false};

}  // namespace

ScopedGilRelease::ScopedGilRelease() : _state(nullptr) {
    if (exiting_flag.load() || !Py_IsInitialized() || _Py_IsFinalizing()) return;
    if (PyGILState_Check()) _state = PyEval_SaveThread();
}

ScopedGilRelease::~ScopedGilRelease() {
    if (!_state) return;
    ReleaseState& state = release_state();
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        if (state.exiting) {
            lock.unlock();
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }
        ++state.returning;
    }
    PyEval_RestoreThread(static_cast<PyThreadState*>(_state));
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        --state.returning;
    }
    state.returned.notify_all();
}

void prepare_interpreter_exit() {
    ReleaseState& state = release_state();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.exiting) return;
        state.exiting = true;
        exiting_flag = true;
    }
    PyThreadState* self = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        state.returned.wait(lock, [&state] { return state.returning == 0; });
    }
    PyEval_RestoreThread(self);
}

void request_interpreter_exit() {
    exit_requested_flag = true;
}

bool interpreter_exit_requested() {
    return exit_requested_flag.load();
}

void interruptible_sleep_ms(int milliseconds) {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const auto now = clock::now();
        if (now >= end || exit_requested_flag.load()) return;
        {
            ScopedGilRelease unlocked;
            std::this_thread::sleep_for(
                std::min<clock::duration>(end - now, std::chrono::milliseconds(50)));
        }
        if (PyGILState_Check() && PyErr_CheckSignals() != 0)
            boost::python::throw_error_already_set();
    }
}

}  // namespace detail

}  // namespace ToviUtils
