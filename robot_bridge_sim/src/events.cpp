/*
 * Implements the event output and the history of received items. emit builds one whole line,
 * either a JSON object with the kind and the seconds since construction or "[kind] summary". It
 * writes and flushes that line under one mutex, so lines from different threads never interleave.
 * record stores the item under its key with a second mutex and then emits it; the report methods
 * read that store under the same mutex.
 */
#include "events.hpp"

namespace robot_bridge_sim {

std::string printable(std::string_view text) {
    static const char* const hex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // Bytes below 0x20 and 0x7f become \x escapes, so a newline prints as \x0a; bytes 0x80 and
        // above are copied as they are.
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);  // UTF-8 passes; the terminal copes with bad bytes
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

Events::Events(OutputFormat format, std::FILE* out)
    : _format(format), _out(out), _start(std::chrono::steady_clock::now()) {}

void Events::emit(std::string_view kind, Json fields, std::string_view summary) {
    std::string line;
    if (_format == OutputFormat::json) {
        Json event = {
            {"event", kind},
            {"t",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count()}};
        // update overwrites, so a field named "event" or "t" replaces the built one; fields that
        // are not an object are left out, and text mode never prints fields.
        if (fields.is_object()) event.update(fields);
        // Peers may send any bytes: invalid UTF-8 must not stop the output.
        line = event.dump(-1, ' ', false, Json::error_handler_t::replace);
    } else {
        line = "[" + std::string(kind) + "] " + printable(summary);
    }
    line += '\n';
    std::lock_guard<std::mutex> lock(_out_mutex);
    std::fwrite(line.data(), 1, line.size(), _out);
    std::fflush(_out);
}

void Events::record(std::string_view kind, const std::string& key, Json item,
                    std::string_view summary) {
    {
        std::lock_guard<std::mutex> lock(_received_mutex);
        auto it = _received.find(key);
        // Once kMaxKeys keys exist, new keys are not stored, but the item is still printed; each
        // key keeps only its newest kKeptPerKey items.
        if (it == _received.end() && _received.size() < kMaxKeys) {
            it = _received.emplace(key, std::deque<Json>{}).first;
        }
        if (it != _received.end()) {
            it->second.push_back(item);
            if (it->second.size() > kKeptPerKey) it->second.pop_front();
        }
    }
    // Emitting after the block means the two mutexes are never held together.
    emit(kind, std::move(item), summary);
}

Json Events::received(const std::string& key) const {
    std::lock_guard<std::mutex> lock(_received_mutex);
    Json items = Json::array();
    auto it = _received.find(key);
    if (it != _received.end()) {
        for (const auto& item : it->second) items.push_back(item);
    }
    return items;
}

Json Events::received_counts() const {
    std::lock_guard<std::mutex> lock(_received_mutex);
    Json counts = Json::object();
    for (const auto& [key, items] : _received) counts[key] = items.size();
    return counts;
}

void Events::clear_received() {
    std::lock_guard<std::mutex> lock(_received_mutex);
    _received.clear();
}

}  // namespace robot_bridge_sim
