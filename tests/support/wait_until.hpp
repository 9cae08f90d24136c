// Waiting for a condition in a test, by polling.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tovi_test {

using Millis = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

/// Polls pred every 5 ms until it holds or timeout passes; returns its last value.
inline bool wait_until(const std::function<bool()>& pred, Millis timeout = Millis(3000)) {
    const auto deadline = SteadyClock::now() + timeout;
    while (!pred()) {
        if (SteadyClock::now() >= deadline) return pred();
        std::this_thread::sleep_for(Millis(5));
    }
    return true;
}

}  // namespace tovi_test
