// The sensors: one JSON document of readings, published as text on
// "SensorsTopic" at the start, every period of simulated time while an
// application has the sensors enabled, and at once when the control channel
// changes it. The readings named in `vary` follow simulated time:
// numbers swing around their value, booleans toggle.
#include "module.hpp"

#include "../names.hpp"
#include "SensorsPubSubTypes.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace robot_bridge_sim {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr int64_t kMaxPeriodMs = 3600000;
constexpr int kMaxDepth = 100;

using Path = std::vector<std::string>;

// "/"-separated, runs of "/" counting as one, as the SDK reads paths.
Path split_path(const std::string& text) {
    // The loop runs while start <= size, so the text after the last "/" is kept, and empty pieces
    // are skipped. "a//b/" gives {a, b}; "" and "/" give the empty path.
    Path path;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) path.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return path;
}

// {a, b} gives "a/b". The empty path gives "".
std::string join(const Path& path) {
    std::string text;
    for (const auto& key : path) text += (text.empty() ? "" : "/") + key;
    return text;
}

// The value at `path`, or null when a key is missing or a step is no object.
Json* find(Json& doc, const Path& path) {
    // The empty path returns the document itself.
    Json* at = &doc;
    for (const auto& key : path) {
        if (!at->is_object() || !at->contains(key)) return nullptr;
        at = &(*at)[key];
    }
    return at;
}

bool starts_with(const Path& path, const Path& prefix) {
    // The empty prefix matches every path.
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// A reading that follows simulated time.
struct Variation {
    Path path;
    double amplitude = 0.0;  // numbers: base + amplitude * sin(2 pi t / period)
    int64_t period_ms = 1;   // booleans: inverted every half period
};

class SensorsModule : public RobotModule {
  public:
    // Any key other than period_ms, document and vary is rejected.
    explicit SensorsModule(const Json& config) : RobotModule("sensors") {
        const std::string where = "'robot.sensors";
        if (!config.is_object()) throw ConfigError(where + "' must be an object");
        for (const auto& [key, value] : config.items()) {
            if (key == "period_ms") {
                _period_ms = whole_number(value, where + ".period_ms'", 1, kMaxPeriodMs);
            } else if (key == "document") {
                if (!value.is_object()) throw ConfigError(where + ".document' must be an object");
                _doc = value;
            } else if (key != "vary") {
                throw ConfigError("unknown key " + where + "." + key + "'");
            }
        }
        // vary is read after the loop, so _doc already holds "document" whatever order the keys
        // had.
        const Json vary = config.value("vary", Json::object());
        if (!vary.is_object()) throw ConfigError(where + ".vary' must be an object");
        for (const auto& [text, v] : vary.items()) {
            const std::string w = where + ".vary." + text + "'";
            Variation var{split_path(text)};
            const Json* base = find(_doc, var.path);
            // A variation needs a float or a boolean that is already in the document. 20 is an
            // integer and is rejected; 20.0 is accepted.
            if (!base || !(base->is_number_float() || base->is_boolean())) {
                throw ConfigError(w + " must name a float or a boolean of the document");
            }
            // A period of at least 2 ms keeps the boolean half-period at 1 ms or more. The period
            // must be a non-negative JSON integer.
            if (!v.is_object() || !v.contains("period_ms") ||
                !v["period_ms"].is_number_unsigned() || v["period_ms"].get<uint64_t>() < 2 ||
                v["period_ms"].get<uint64_t>() > kMaxPeriodMs ||
                (v.contains("amplitude") && !v["amplitude"].is_number())) {
                throw ConfigError(w + " must be {\"period_ms\": 2 to 3600000[, \"amplitude\": A]}");
            }
            var.period_ms = v["period_ms"].get<int64_t>();
            // Without an amplitude, a number keeps its base value.
            var.amplitude = v.value("amplitude", 0.0);
            _vary.push_back(std::move(var));
        }
    }

    void start(ModuleContext& ctx) override {
        _ctx = &ctx;
        // open_writer publishes once at start. After that, every_while_enabled calls publish every
        // _period_ms.
        open_writer();
        // The writer keeps the last sample for readers that come meanwhile.
        every_while_enabled(ctx.scheduler, std::chrono::milliseconds(_period_ms),
                            [this] { publish(); });
    }

    std::vector<ModuleCommand> commands() override {
        return {{"sensors",
                 "sensors set PATH JSON | sensors remove PATH | sensors doc JSON | "
                 "sensors text TEXT | sensors show | sensors off | sensors on",
                 "changes, replaces or shows the sensors document, or sends a text as it is; "
                 "off and on take the writer away and back",
                 [this](CommandLine& line, Json& result) { command(line, result); }}};
    }

    void command(CommandLine& line, Json& result) {
        // An empty line gives the action "", which ends as an unknown action.
        const std::string action = line.at_end() ? "" : line.word("ACTION");
        {
            if (action == "set") {
                // A PATH made only of "/" splits to the empty path, which set rejects with
                // "missing PATH".
                const Path path = split_path(line.word("PATH"));
                set(path, parse(line.rest()));
            } else if (action == "remove") {
                remove(split_path(line.word("PATH")));
            } else if (action == "doc") {
                Json doc = parse(line.rest());
                if (!doc.is_object()) throw UsageError("the document must be a JSON object");
                _doc = std::move(doc);
                // A new document drops every variation and any raw text.
                _vary.clear();
                _raw.reset();
            } else if (action == "text") {
                // Sent as it is until the document changes again: JSON or not.
                _raw = line.rest();
            } else if (action == "off") {
                // No writer, so no sample kept for readers that come later.
                line.done();
                // "off" publishes nothing and leaves result unset.
                _writer.reset();
                return;
            } else if (action == "on") {
                line.done();
                // Reopening publishes at once, so "bytes" is that sample's size.
                if (!_writer) open_writer();
                result = {{"bytes", _last_bytes}};
                return;
            } else if (action == "show") {
                line.done();
                // show publishes nothing. Variations are taken at the current simulated time.
                result = {{"text", text()}};
                return;
            } else {
                throw UsageError("unknown action '" + action + "'");
            }
        }
        // set, remove, doc and text publish at once. With no writer, publish returns early and
        // "bytes" keeps the size of the last sample built.
        publish();
        result = {{"bytes", _last_bytes}};
    }

  protected:
    Json own_status() const override {
        // "published" counts only writes that succeeded.
        return {{"period_ms", _period_ms},
                {"published", _published},
                {"raw", _raw.has_value()},
                {"writing", static_cast<bool>(_writer)}};
    }

  private:
    void open_writer() {
        _writer = _ctx->writer<SensorsPubSubType>(names::kSensorsTopic, robot_stream_qos());
        publish();
    }

    // The document is copied and printed recursively: its depth stays small.
    // Deeper texts go out through `sensors text`, unparsed.
    static Json parse(const std::string& text) {
        try {
            return Json::parse(text, [](int depth, Json::parse_event_t, Json&) {
                // The depth check rejects input nested too deeply, before the parse finishes. This
                // UsageError is not a parse_error, so the catch below lets it pass unchanged.
                if (depth > kMaxDepth) throw UsageError("nested deeper than 100 levels");
                return true;
            });
        } catch (const Json::parse_error& e) {
            throw UsageError(std::string("not JSON: ") + e.what());
        }
    }

    // Intermediate keys become objects, replacing any non-object found on the way. With {"a": 1},
    // set a/b 2 gives {"a": {"b": 2}}. A one-key path skips the loop.
    void set(const Path& path, Json value) {
        if (path.empty()) throw UsageError("missing PATH");
        Json* at = &_doc;
        for (size_t i = 0; i + 1 < path.size(); ++i) {
            Json& next = (*at)[path[i]];
            if (!next.is_object()) next = Json::object();  // a new branch, or one replaced
            at = &next;
        }
        (*at)[path.back()] = std::move(value);
        forget_variations(path);
        _raw.reset();
    }

    void remove(const Path& path) {
        if (path.empty()) throw UsageError("missing PATH");
        Path parent(path.begin(), path.end() - 1);
        // For a one-key path the parent is the empty path, which is _doc itself. erase returns 0
        // when the key is missing, and that counts as no reading.
        Json* at = find(_doc, parent);
        if (!at || !at->is_object() || !at->erase(path.back())) {
            throw UsageError("no reading at '" + join(path) + "'");
        }
        forget_variations(path);
        _raw.reset();
    }

    // A reading set or removed by hand stays as it was set.
    void forget_variations(const Path& path) {
        // This drops the variations at the path, under it and above it. Setting "a" drops a
        // variation on "a/b", and setting "a/b/c" drops one on "a/b".
        _vary.erase(std::remove_if(_vary.begin(), _vary.end(),
                                   [&](const Variation& v) {
                                       return starts_with(v.path, path) ||
                                              starts_with(path, v.path);
                                   }),
                    _vary.end());
    }

    std::string text() const {
        if (_raw) return *_raw;
        if (_vary.empty()) return _doc.dump();
        const double t_ms =
            std::chrono::duration<double, std::milli>(_ctx ? _ctx->clock.now() : SimDuration{})
                .count();
        Json doc = _doc;
        for (const auto& v : _vary) {
            Json* at = find(doc, v.path);
            // A value that is no longer there is skipped.
            if (!at) continue;
            if (at->is_boolean()) {
                // The parity of the half-period count flips the boolean. With a period of 1000 and
                // t = 1700, 1700 / 500 = 3.4, which counts 3, odd, so the value is inverted.
                const bool odd = static_cast<int64_t>(t_ms / (v.period_ms / 2.0)) % 2 != 0;
                *at = at->get<bool>() != odd;
            } else if (at->is_number()) {
                *at = at->get<double>() + v.amplitude * std::sin(kTwoPi * t_ms / v.period_ms);
            }
        }
        return doc.dump();
    }

    void publish() {
        if (!_writer) return;
        Sensors sample;
        sample.data(text());
        _last_bytes = sample.data().size();
        // A failed write leaves _published unchanged and emits a warning event.
        if (_writer->write(sample)) {
            ++_published;
        } else {
            _ctx->events.emit(
                "warning", {{"message", "sensors sample not written"}, {"bytes", _last_bytes}},
                "sensors sample of " + std::to_string(_last_bytes) + " bytes not written");
        }
    }

    int64_t _period_ms = 100;
    Json _doc = Json::object();
    std::vector<Variation> _vary;
    std::optional<std::string> _raw;
    ModuleContext* _ctx = nullptr;
    std::unique_ptr<ddsplain::Writer<SensorsPubSubType>> _writer;
    uint64_t _published = 0;
    size_t _last_bytes = 0;
};

}  // namespace

std::unique_ptr<RobotModule> make_sensors_module(const Json& robot) {
    // The robot configuration must have a "sensors" entry, which the constructor then validates.
    return std::make_unique<SensorsModule>(robot.at("sensors"));
}

}  // namespace robot_bridge_sim
