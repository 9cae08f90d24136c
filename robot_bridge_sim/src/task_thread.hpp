// A thread of its own that runs tasks in order, now or after a delay of real
// time: replies sent later, and waits that must not hold up the main loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace robot_bridge_sim {

class TaskThread {
  public:
    using Task = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    TaskThread() : _thread([this] { work(); }) {}
    ~TaskThread() { stop(); }
    TaskThread(const TaskThread&) = delete;
    TaskThread& operator=(const TaskThread&) = delete;

    /// Runs `task` on the thread after `delay` (tasks due at once run in the
    /// order given). Dropped once the thread is stopping.
    void after(std::chrono::milliseconds delay, Task task) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_stopping) return;
            _tasks.emplace(Clock::now() + delay, std::move(task));
        }
        _wake.notify_all();
    }
    void post(Task task) { after(std::chrono::milliseconds(0), std::move(task)); }

    /// True once stop() was called: a long task asks it to end early.
    bool stopping() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _stopping;
    }

    /// Drops what waits, lets the running task end, and joins.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stopping = true;
            _tasks.clear();
        }
        _wake.notify_all();
        if (_thread.joinable()) _thread.join();
    }

  private:
    void work() {
        std::unique_lock<std::mutex> lock(_mutex);
        while (!_stopping) {
            if (_tasks.empty()) {
                _wake.wait(lock);
                continue;
            }
            auto first = _tasks.begin();
            if (first->first > Clock::now()) {
                _wake.wait_until(lock, first->first);
                continue;
            }
            Task task = std::move(first->second);
            _tasks.erase(first);
            lock.unlock();
            task();
            lock.lock();
        }
    }

    mutable std::mutex _mutex;
    std::condition_variable _wake;
    bool _stopping = false;
    std::multimap<Clock::time_point, Task> _tasks;
    std::thread _thread;  // last: starts once the rest exists
};

}  // namespace robot_bridge_sim
