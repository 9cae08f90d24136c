/*
 * Helpers that sit between native code and the Python interpreter: exact type checks, and a scope
 * that releases the interpreter lock. Once prepare_interpreter_exit marks the process as exiting,
 * that scope parks a returning thread forever instead of letting it retake the lock. Before that,
 * prepare_interpreter_exit waits for threads that are already retaking it. A fork handler gives
 * the child a fresh release state and a higher generation number. A process that inherited DDS
 * entities from an earlier generation can then end through _exit at exit.
 */
#include "python_runtime.hpp"

#include <Python.h>
#include <boost/python/errors.hpp>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "exceptions/tovi_exception.hpp"

namespace ToviUtils {

namespace PythonUtils {

// Compares the exact type, so ints, including 0 and 1, give false.
bool check_if_bool(const boost::python::object& obj) {
    return Py_TYPE(obj.ptr()) == &PyBool_Type;
}

// Accepts float subclasses; ints give false.
bool check_if_float(const boost::python::object& obj) {
    return PyFloat_Check(obj.ptr()) != 0;
}

template boost::python::list std_vector_to_py_list(const std::vector<std::string>&);
template boost::python::list std_vector_to_py_list(const std::vector<unsigned char>&);
template boost::python::list std_vector_to_py_list(const std::vector<float>&);

}  // namespace PythonUtils

namespace detail {

namespace {

// The mutex guards both fields; returned is signalled each time a thread has finished taking the
// lock back.
struct ReleaseState {
    std::mutex mutex;
    std::condition_variable returned;
    bool exiting = false;
    int returning = 0;  // threads between deciding to take the lock back and having it
};

// A lock-free copy of exiting, read by the constructor and copied into a child's fresh state.
std::atomic<bool> exiting_flag{false};
std::atomic<bool> exit_requested_flag{false};

// Never destroyed: a parked thread may still refer to it while the process ends.
// A forked child starts with a fresh one: the threads counted in the parent's
// (and a mutex one of them held) did not come along.
std::atomic<ReleaseState*> release_state_ptr{new ReleaseState};

ReleaseState& release_state() {
    return *release_state_ptr.load();
}

// 0 in the first process, 1 in its forked child, 2 in a grandchild.
std::atomic<unsigned> generation{0};
// The generation that created the first DDS entity, -1 while none.
std::atomic<long> dds_generation{-1};

void after_fork_in_child() {
    ++generation;
    ReleaseState* fresh = new ReleaseState;
    fresh->exiting = exiting_flag.load();
    release_state_ptr = fresh;
}

// If registration fails, generation never rises, and skip_inherited_dds_teardown_at_exit registers
// nothing.
const bool fork_handler_installed = pthread_atfork(nullptr, nullptr, &after_fork_in_child) == 0;

// Flushes stdio, then _exit skips static destructors and any exit handlers not yet run.
void end_without_static_teardown(int status, void*) {
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace

ScopedGilRelease::ScopedGilRelease() : ScopedGilRelease(std::function<void()>()) {}

ScopedGilRelease::ScopedGilRelease(std::function<void()> before_parking)
    : _state(nullptr), _before_parking(std::move(before_parking)) {
    // In every early case _state stays null and the destructor does nothing.
    if (exiting_flag.load() || !Py_IsInitialized() || _Py_IsFinalizing()) return;
    if (PyGILState_Check()) _state = PyEval_SaveThread();
}

ScopedGilRelease::~ScopedGilRelease() {
    if (!_state) return;
    ReleaseState& state = release_state();
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        // Runs before_parking, for example to drop a lock the thread holds, then never returns.
        if (state.exiting) {
            lock.unlock();
            if (_before_parking) _before_parking();
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }
        // Counted before RestoreThread, so prepare_interpreter_exit can wait for a thread that has
        // already passed the exiting check.
        ++state.returning;
    }
    PyEval_RestoreThread(static_cast<PyThreadState*>(_state));
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        --state.returning;
    }
    state.returned.notify_all();
}

// A second call returns at once.
void prepare_interpreter_exit() {
    ReleaseState& state = release_state();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.exiting) return;
        state.exiting = true;
        exiting_flag = true;
    }
    // The interpreter lock is dropped while waiting; otherwise a returning thread blocked in
    // RestoreThread would never finish, and returning would never reach 0.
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

// Sleeps in slices of at most 50 ms with the lock released, for example 50, 50 and 20 ms for 120.
// Zero or a negative value returns at once; a pending signal whose handler raises is thrown.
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

unsigned process_generation() {
    return generation.load();
}

void ProcessOwner::ensure_this_process(const char* what) const {
    if (!is_this_process()) throw ToviApplicationException(what);
}

void note_dds_in_use() {
    long none = -1;
    // Only the first call records a generation.
    dds_generation.compare_exchange_strong(none, static_cast<long>(generation.load()));
}

void skip_inherited_dds_teardown_at_exit() {
    const long first = dds_generation.load();
    // Acts only in a forked descendant. Example: the parent first used DDS in generation 0, so its
    // child in generation 1 registers the handler, while the parent returns here.
    if (first < 0 || first == static_cast<long>(generation.load())) return;
    // The exit handlers' list is inherited by further children: once is enough.
    static std::atomic<bool> registered{false};
    if (!fork_handler_installed || registered.exchange(true)) return;
    on_exit(&end_without_static_teardown, nullptr);
}

}  // namespace detail

}  // namespace ToviUtils
