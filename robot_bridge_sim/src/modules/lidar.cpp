// The laser scanner: beams cast from the base's pose over the world (its
// bounds, walls and obstacles), one scan per period of simulated time while an
// application has the lidar enabled and a reader is matched. The control
// channel places and removes obstacles.
#include "module.hpp"
#include "world_picture.hpp"

#include "LaserScanPubSubTypes.h"

#include <cmath>
#include <limits>

namespace robot_bridge_sim {

namespace {

constexpr const char* kLaserScanTopic = "LaserScanTopic";

// Scan settings read once from 'robot.lidar'; they do not change after construction.
struct ScanGeometry {
    double rate_hz = 0;  // 0: the module writes no scan
    double angle_min = 0, angle_max = 0;
    uint32_t beams = 0;
    double range_max = 0;

    // The first beam points at angle_min and the last at angle_max. With the defaults (±2.0944
    // rad, 241 beams), the step is 4.18879 / 240 ≈ 0.01745 rad. A beam count of 0 or 1 gives a
    // step of 0 rather than a division by zero.
    double increment() const { return beams > 1 ? (angle_max - angle_min) / (beams - 1) : 0.0; }
};

// A key left out keeps its default: a test may change only the rate.
double number(const Json& lidar, const char* key, double fallback) {
    if (!lidar.contains(key)) return fallback;
    const Json& v = lidar[key];
    // A value that is present but not a number, or that is infinite or NaN, is rejected rather
    // than replaced by the default.
    if (!v.is_number() || !std::isfinite(v.get<double>())) {
        throw ConfigError(std::string("'robot.lidar.") + key + "' must be a number");
    }
    return v.get<double>();
}

ScanGeometry read_geometry(const Json& lidar) {
    if (!lidar.is_object()) throw ConfigError("'robot.lidar' must be an object");
    // Unknown keys are rejected first, because a misspelled key would otherwise fall back to its
    // default without notice.
    for (const auto& [key, value] : lidar.items()) {
        if (key != "rate_hz" && key != "angle_min" && key != "angle_max" && key != "beams" &&
            key != "range_max") {
            throw ConfigError("unknown key 'robot.lidar." + key + "'");
        }
    }
    ScanGeometry g;
    g.rate_hz = number(lidar, "rate_hz", 10.0);
    g.angle_min = number(lidar, "angle_min", -2.0943951023931953);
    g.angle_max = number(lidar, "angle_max", 2.0943951023931953);
    g.range_max = number(lidar, "range_max", 8.0);
    g.beams = 241;
    if (lidar.contains("beams")) {
        g.beams =
            static_cast<uint32_t>(whole_number(lidar["beams"], "'robot.lidar.beams'", 2, 100000));
    }
    // A rate of 0 is allowed: start() then opens no writer and schedules no scan.
    if (g.rate_hz < 0 || g.rate_hz > 1000) {
        throw ConfigError("'robot.lidar.rate_hz' must be from 0 (no scans) to 1000");
    }
    // The bounds must be strictly ordered; equal bounds would give a zero field of view.
    if (g.angle_min >= g.angle_max) {
        throw ConfigError("'robot.lidar.angle_min' must be below 'robot.lidar.angle_max'");
    }
    if (g.range_max <= 0) throw ConfigError("'robot.lidar.range_max' must be above 0");
    return g;
}

// The ranges seen from `pose`: the nearest bound, wall or obstacle along each
// beam, +inf beyond range_max.
std::vector<float> cast(const ScanGeometry& g, const World& world, const Pose& pose) {
    // Beam i points at pose.theta + angle_min + i * step in the world frame. A distance exactly at
    // range_max is kept; anything beyond it becomes +inf.
    std::vector<float> ranges(g.beams);
    const double step = g.increment();
    for (uint32_t i = 0; i < g.beams; ++i) {
        const double nearest =
            world.cast(pose.x, pose.y, pose.theta + g.angle_min + i * step).distance;
        ranges[i] = nearest <= g.range_max ? static_cast<float>(nearest)
                                           : std::numeric_limits<float>::infinity();
    }
    return ranges;
}

double coordinate(CommandLine& line, const char* what) {
    const std::string text = line.word(what);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The whole word must parse: "1.5x" and an empty word stop strtod early and are rejected.
    // "inf" and "nan" do parse but fail isfinite.
    if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) {
        throw UsageError(std::string(what) + " must be a finite number, not '" + text + "'");
    }
    return v;
}

Json obstacles_json(const World& world) {
    Json list = Json::array();
    // Each obstacle becomes a three-element array [x, y, radius].
    for (const Obstacle& o : world.obstacles) list.push_back({o.x, o.y, o.radius});
    return list;
}

class LidarModule : public RobotModule {
  public:
    explicit LidarModule(const Json& lidar) : RobotModule("lidar"), _g(read_geometry(lidar)) {}

    void start(ModuleContext& ctx) override {
        // _robot is set before the rate check because commands() dereferences it even when the
        // lidar writes no scans.
        _robot = &ctx.robot;
        if (_g.rate_hz == 0) return;
        _writer = ctx.writer<LaserScanPubSubType>(kLaserScanTopic, robot_stream_qos());
        // The period is 1 / rate_hz seconds of simulated time, so 10 Hz gives 100 ms. The task
        // runs only while some application has the lidar enabled.
        every_while_enabled(ctx.scheduler,
                            std::chrono::duration_cast<SimDuration>(
                                std::chrono::duration<double>(1.0 / _g.rate_hz)),
                            [this] { publish(); });
    }

    std::vector<ModuleCommand> commands() override {
        return {{"obstacle", "obstacle add X Y RADIUS | obstacle remove X Y | obstacle list",
                 "places a disc obstacle in the world, removes those that hold the point (X, Y), "
                 "or lists them; the result lists the obstacles",
                 [this](CommandLine& line, Json& result) { obstacle(line, result); }},
                world_picture_command(*_robot)};
    }

  protected:
    Json own_status() const override {
        return {{"rate_hz", _g.rate_hz},
                {"beams", _g.beams},
                {"scans_written", _written},
                {"scans_skipped", _skipped}};
    }

  private:
    void publish() {
        // When no reader is matched, no ranges are cast; the tick counts as skipped, and so does a
        // failed write.
        if (_writer->matched() == 0) {
            ++_skipped;
            return;
        }
        const Pose pose = _robot->with([](const RobotState& s) { return s.pose; });
        LaserScan scan;
        scan.angle_min(static_cast<float>(_g.angle_min));
        scan.angle_max(static_cast<float>(_g.angle_max));
        scan.angle_increment(static_cast<float>(_g.increment()));
        scan.ranges(cast(_g, _robot->world(), pose));
        if (_writer->write(scan)) {
            ++_written;
        } else {
            ++_skipped;
        }
    }

    void obstacle(CommandLine& line, Json& result) {
        // Every word is parsed and line.done() is called before the world changes, so a malformed
        // line leaves the obstacles as they were.
        const std::string action = line.word("add|remove|list");
        if (action == "add") {
            Obstacle o;
            o.x = coordinate(line, "X");
            o.y = coordinate(line, "Y");
            o.radius = coordinate(line, "RADIUS");
            line.done();
            std::string why;
            // The reason given by place_obstacle becomes the command's error.
            if (!_robot->place_obstacle(o, why)) throw std::runtime_error(why);
        } else if (action == "remove") {
            const double x = coordinate(line, "X");
            const double y = coordinate(line, "Y");
            line.done();
            if (_robot->remove_obstacles_at(x, y) == 0) {
                throw std::runtime_error("no obstacle holds that point");
            }
        } else if (action == "list") {
            line.done();
        } else {
            throw UsageError("expected add, remove or list, not '" + action + "'");
        }
        // Every successful action, add and remove included, answers with the full obstacle list.
        result = {{"obstacles", obstacles_json(_robot->world())}};
    }

    const ScanGeometry _g;
    RobotModel* _robot = nullptr;
    std::unique_ptr<ddsplain::Writer<LaserScanPubSubType>> _writer;
    // Scans written and ticks skipped since start; both are reported by own_status().
    uint64_t _written = 0;
    uint64_t _skipped = 0;
};

}  // namespace

std::unique_ptr<RobotModule> make_lidar_module(const Json& robot) {
    return std::make_unique<LidarModule>(robot.at("lidar"));
}

}  // namespace robot_bridge_sim
