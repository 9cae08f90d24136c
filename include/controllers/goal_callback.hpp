// The callback of a planner's goal in progress, and the statuses of the
// planner that a fired callback has consumed: the goal check fires it once a
// newer status ends the goal.
#pragma once

#include <boost/python/object.hpp>
#include <boost/thread/mutex.hpp>

#include <utility>

#include "controllers/inbound.hpp"
#include "listeners/python_callback.hpp"

template <class T>
class GoalCallback {
  public:
    // Guarded by the status slot's mutex. The mutex is never held while
    // Python code runs, nor while a PythonCallback is released.
    explicit GoalCallback(const inbound::Latest<T>& status) : _status(status) {}

    // Mutex held. Returns the callback it replaces, for the caller to release
    // after unlocking, with the interpreter lock.
    PythonCallbackPtr replace_locked(PythonCallbackPtr callback) {
        _callback.swap(callback);
        return callback;
    }

    PythonCallbackPtr replace(PythonCallbackPtr callback) {
        boost::mutex::scoped_lock lock(_status.mutex());
        return replace_locked(std::move(callback));
    }

    // On the polling thread, with the interpreter lock and no mutex.
    // `outcome` of the latest status (empty before the first): negative while
    // the goal runs, else whether it succeeded.
    template <class Outcome>
    void check(Outcome outcome) {
        PythonCallbackPtr callback;  // released last, without the mutex
        inbound::Seq seen = 0;
        inbound::Seq consumed_before = 0;
        bool succeeded = false;
        {
            boost::mutex::scoped_lock lock(_status.mutex());
            if (!_callback) return;
            seen = _status.seq();
            if (seen == _consumed) return;
            const int result = outcome(_status.get_locked());
            if (result < 0) return;
            succeeded = result > 0;
            // Out of the slot while it runs: a poll nested in it, or the end of
            // the goal repeated meanwhile, cannot fire it again, and a callback
            // it stores for a next goal stays. A status that arrives meanwhile
            // is newer than `seen`: it keeps its mark.
            callback.swap(_callback);
            consumed_before = std::exchange(_consumed, seen);
        }
        try {
            callback->call(boost::python::object(succeeded));
        } catch (...) {
            // The callback and the mark stay: the next poll calls it again.
            boost::mutex::scoped_lock lock(_status.mutex());
            if (!_callback) _callback.swap(callback);
            if (_consumed == seen) _consumed = consumed_before;
            throw;
        }
    }

  private:
    const inbound::Latest<T>& _status;
    PythonCallbackPtr _callback;
    inbound::Seq _consumed = 0;  // statuses up to this count fired a callback
};
