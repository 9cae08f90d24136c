/*
 * Keeps one reader per application log topic, keyed by topic name, and turns each record read into
 * a "log" event that carries the app id, the topic and the record as JSON, plus a one-line text.
 * watch opens readers up to kMaxReaders and warns once when that limit is hit. forget closes a
 * reader and lets the warning show again. watch_topic passes on only names that carry the log
 * prefix.
 */
#include "app_logs.hpp"

#include "names.hpp"
#include "sample_json_gen.hpp"

namespace robot_bridge_sim {

namespace {

// Severities 0 to 5 get their names; any other value is shown by number, e.g. 9 gives "SEVERITY
// 9".
std::string severity_name(uint32_t severity) {
    static const char* const names[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};
    return severity < 6 ? names[severity] : "SEVERITY " + std::to_string(severity);
}

}  // namespace

void AppLogs::watch(const std::string& app_id) {
    const std::string topic = names::kAppLogPrefix + app_id;
    if (_readers.count(topic) != 0) return;
    if (_readers.size() >= kMaxReaders) {
        // The flag keeps a full table from warning on every new topic; only forget clears it.
        if (!_warned_full) {
            _events.emit(
                "warning", {{"message", "too many log topics"}, {"topic", topic}},
                "too many application log topics: '" + topic + "' and later ones are not read");
            _warned_full = true;
        }
        return;
    }
    // The callback captures the Events reference and copies of topic and app_id, not this.
    Events& events = _events;
    auto reader = std::make_unique<ddsplain::Reader<LogRecordPubSubType>>(
        _participant, topic,
        [&events, topic, app_id](const LogRecord& r, const ddsplain::fdds::SampleInfo&) {
            Json record;
            to_json(record, r);
            events.record("log", topic, {{"app_id", app_id}, {"topic", topic}, {"record", record}},
                          app_id + " " + severity_name(r.severity()) + " " + r.channel() + ": " +
                              r.message());
        },
        robot_reader_qos());
    // A reader that failed to open is not stored, so a later watch of the same id tries again.
    if (!*reader) {
        _events.emit("warning", {{"message", "cannot read log topic"}, {"topic", topic}},
                     "cannot read the log topic '" + topic + "'");
        return;
    }
    _readers.emplace(topic, std::move(reader));
}

void AppLogs::forget(const std::string& app_id) {
    // The warning is re-armed only when a reader was actually removed, which frees a slot.
    if (_readers.erase(names::kAppLogPrefix + app_id) != 0) _warned_full = false;
}

void AppLogs::watch_topic(const std::string& topic) {
    const std::string prefix = names::kAppLogPrefix;
    // The topic must be strictly longer than the prefix, so the bare prefix, which has an empty
    // app id, is never watched.
    if (topic.size() > prefix.size() && topic.compare(0, prefix.size(), prefix) == 0) {
        watch(topic.substr(prefix.size()));
    }
}

}  // namespace robot_bridge_sim
