// What the simulator prints: one line per event on standard output, either
// for people ("[kind] summary") or for programs (one JSON object per line
// whose "event" member is the kind). Every received request and sample is
// also kept, a bounded number per service or topic, for the control
// channel's "received" report.
#pragma once

#include "config.hpp"

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace robot_bridge_sim {

enum class OutputFormat { text, json };

/// `text` with control characters and invalid bytes escaped, so that what a
/// peer sends never breaks a line of output or the terminal.
std::string printable(std::string_view text);

class Events {
  public:
    static constexpr size_t kKeptPerKey = 1000;
    static constexpr size_t kMaxKeys = 256;

    Events(OutputFormat format, std::FILE* out);

    /// Prints one event; safe from any thread.
    void emit(std::string_view kind, Json fields, std::string_view summary);

    /// Keeps `item` under `key` (a service or topic name) and prints it as an event.
    void record(std::string_view kind, const std::string& key, Json item, std::string_view summary);

    /// The items kept under `key`, oldest first.
    Json received(const std::string& key) const;
    /// Number of items kept under each key.
    Json received_counts() const;
    void clear_received();

  private:
    const OutputFormat _format;
    std::FILE* const _out;
    const std::chrono::steady_clock::time_point _start;
    std::mutex _out_mutex;
    mutable std::mutex _received_mutex;
    std::map<std::string, std::deque<Json>> _received;
};

}  // namespace robot_bridge_sim
