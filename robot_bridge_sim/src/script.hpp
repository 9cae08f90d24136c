// What the control channel scripts for the next requests of a service:
// refuse them, leave them without a reply, or answer them late. Steps are
// used in the order they were given; a step with a count of 0 lasts until
// the script is cleared.
#pragma once

#include "config.hpp"

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>

namespace robot_bridge_sim {

struct ScriptStep {
    enum class Kind { refuse, ignore, delay };
    Kind kind = Kind::ignore;
    Refusal refusal;                     // refuse
    std::chrono::milliseconds delay{0};  // delay
};

class ServiceScript {
  public:
    /// Steps kept at once, so that a runaway script cannot exhaust memory.
    static constexpr size_t kMaxSteps = 1000;

    /// False when the script is full.
    bool add(const ScriptStep& step, uint32_t count) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_steps.size() >= kMaxSteps) return false;
        _steps.push_back({step, count});
        return true;
    }

    /// The step for the next request, if any, used up by this call.
    std::optional<ScriptStep> next() {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_steps.empty()) return std::nullopt;
        Entry& e = _steps.front();
        ScriptStep step = e.step;
        if (e.remaining != 0 && --e.remaining == 0) _steps.pop_front();
        return step;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(_mutex);
        _steps.clear();
    }

    size_t size() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _steps.size();
    }

  private:
    struct Entry {
        ScriptStep step;
        uint32_t remaining;  // 0: until cleared
    };
    mutable std::mutex _mutex;
    std::deque<Entry> _steps;
};

}  // namespace robot_bridge_sim
