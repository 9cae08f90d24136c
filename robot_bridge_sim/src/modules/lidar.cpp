// The laser scanner: beams cast from the base's pose over the world (its
// bounds, walls and obstacles), one scan per period of simulated time while a
// reader is matched. The control channel places and removes obstacles.
#include "module.hpp"
#include "world_picture.hpp"

#include "LaserScanPubSubTypes.h"

#include <cmath>
#include <limits>
#include <optional>

namespace robot_bridge_sim {

namespace {

constexpr const char* kLaserScanTopic = "LaserScanTopic";

struct ScanGeometry {
    double rate_hz = 0;  // 0: the module writes no scan
    double angle_min = 0, angle_max = 0;
    uint32_t beams = 0;
    double range_max = 0;

    double increment() const { return beams > 1 ? (angle_max - angle_min) / (beams - 1) : 0.0; }
};

// A key left out keeps its default: a test may change only the rate.
double number(const Json& lidar, const char* key, double fallback) {
    if (!lidar.contains(key)) return fallback;
    const Json& v = lidar[key];
    if (!v.is_number() || !std::isfinite(v.get<double>())) {
        throw ConfigError(std::string("'robot.lidar.") + key + "' must be a number");
    }
    return v.get<double>();
}

ScanGeometry read_geometry(const Json& lidar) {
    if (!lidar.is_object()) throw ConfigError("'robot.lidar' must be an object");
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
        const Json& beams = lidar["beams"];
        if (!beams.is_number_unsigned() || beams.get<uint64_t>() < 2 ||
            beams.get<uint64_t>() > 100000) {
            throw ConfigError("'robot.lidar.beams' must be a whole number from 2 to 100000");
        }
        g.beams = beams.get<uint32_t>();
    }
    if (g.rate_hz < 0 || g.rate_hz > 1000) {
        throw ConfigError("'robot.lidar.rate_hz' must be from 0 (no scans) to 1000");
    }
    if (g.angle_min >= g.angle_max) {
        throw ConfigError("'robot.lidar.angle_min' must be below 'robot.lidar.angle_max'");
    }
    if (g.range_max <= 0) throw ConfigError("'robot.lidar.range_max' must be above 0");
    return g;
}

double cross(double ax, double ay, double bx, double by) {
    return ax * by - ay * bx;
}

// Distance along the ray (px, py) + t (dx, dy), |d| = 1, to the segment; inf when missed.
double to_segment(double px, double py, double dx, double dy, const Wall& w) {
    const double ex = w.x2 - w.x1, ey = w.y2 - w.y1;
    const double denom = cross(dx, dy, ex, ey);
    if (denom == 0) return std::numeric_limits<double>::infinity();
    const double t = cross(w.x1 - px, w.y1 - py, ex, ey) / denom;
    const double u = cross(w.x1 - px, w.y1 - py, dx, dy) / denom;
    if (t < 0 || u < 0 || u > 1) return std::numeric_limits<double>::infinity();
    return t;
}

double to_disc(double px, double py, double dx, double dy, const Obstacle& o) {
    const double fx = px - o.x, fy = py - o.y;
    const double b = fx * dx + fy * dy;
    const double disc = b * b - (fx * fx + fy * fy - o.radius * o.radius);
    if (disc < 0) return std::numeric_limits<double>::infinity();
    const double root = std::sqrt(disc);
    const double near = -b - root, far = -b + root;
    if (near >= 0) return near;
    return far >= 0 ? far : std::numeric_limits<double>::infinity();
}

// The ranges seen from `pose`: the nearest bound, wall or obstacle along each
// beam, +inf beyond range_max.
std::vector<float> cast(const ScanGeometry& g, const World& world, const Pose& pose) {
    std::vector<Wall> walls = world.walls;
    walls.push_back({world.min_x, world.min_y, world.max_x, world.min_y});
    walls.push_back({world.max_x, world.min_y, world.max_x, world.max_y});
    walls.push_back({world.max_x, world.max_y, world.min_x, world.max_y});
    walls.push_back({world.min_x, world.max_y, world.min_x, world.min_y});
    std::vector<float> ranges(g.beams);
    const double step = g.increment();
    for (uint32_t i = 0; i < g.beams; ++i) {
        const double a = pose.theta + g.angle_min + i * step;
        const double dx = std::cos(a), dy = std::sin(a);
        double nearest = std::numeric_limits<double>::infinity();
        for (const Wall& w : walls)
            nearest = std::min(nearest, to_segment(pose.x, pose.y, dx, dy, w));
        for (const Obstacle& o : world.obstacles) {
            nearest = std::min(nearest, to_disc(pose.x, pose.y, dx, dy, o));
        }
        ranges[i] = nearest <= g.range_max ? static_cast<float>(nearest)
                                           : std::numeric_limits<float>::infinity();
    }
    return ranges;
}

double coordinate(CommandLine& line, const char* what) {
    const std::string text = line.word(what);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) {
        throw UsageError(std::string(what) + " must be a finite number, not '" + text + "'");
    }
    return v;
}

Json obstacles_json(const World& world) {
    Json list = Json::array();
    for (const Obstacle& o : world.obstacles) list.push_back({o.x, o.y, o.radius});
    return list;
}

class LidarModule : public RobotModule {
  public:
    explicit LidarModule(const Json& lidar) : RobotModule("lidar"), _g(read_geometry(lidar)) {}

    void start(ModuleContext& ctx) override {
        _robot = &ctx.robot;
        _scheduler = &ctx.scheduler;
        if (_g.rate_hz == 0) return;
        _writer = ctx.writer<LaserScanPubSubType>(kLaserScanTopic, robot_stream_qos());
    }

    std::vector<ModuleCommand> commands() override {
        return {{"obstacle", "obstacle add X Y RADIUS | obstacle remove X Y | obstacle list",
                 "places a disc obstacle in the world, removes those that hold the point (X, Y), "
                 "or lists them; the result lists the obstacles",
                 [this](CommandLine& line, Json& result) { obstacle(line, result); }},
                world_picture_command(*_robot)};
    }

  protected:
    // The scanner runs while an application has the lidar enabled.
    void on_enabled(const std::string&) override {
        if (!_writer || _task) return;
        const auto period = std::chrono::duration_cast<SimDuration>(
            std::chrono::duration<double>(1.0 / _g.rate_hz));
        _task = _scheduler->every(period, [this] { publish(); });
    }
    void on_app_left(const std::string&) override {
        if (!_task || !enabled_by().empty()) return;
        _scheduler->cancel(*_task);
        _task.reset();
    }

    Json own_status() const override {
        return {{"rate_hz", _g.rate_hz},
                {"beams", _g.beams},
                {"scans_written", _written},
                {"scans_skipped", _skipped}};
    }

  private:
    void publish() {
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
        const std::string action = line.word("add|remove|list");
        if (action == "add") {
            Obstacle o;
            o.x = coordinate(line, "X");
            o.y = coordinate(line, "Y");
            o.radius = coordinate(line, "RADIUS");
            line.done();
            std::string why;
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
        result = {{"obstacles", obstacles_json(_robot->world())}};
    }

    const ScanGeometry _g;
    RobotModel* _robot = nullptr;
    Scheduler* _scheduler = nullptr;
    std::optional<Scheduler::Id> _task;
    std::unique_ptr<ddsplain::Writer<LaserScanPubSubType>> _writer;
    uint64_t _written = 0;
    uint64_t _skipped = 0;
};

}  // namespace

std::unique_ptr<RobotModule> make_lidar_module(const Json& robot) {
    return std::make_unique<LidarModule>(robot.at("lidar"));
}

}  // namespace robot_bridge_sim
