/*
 * Builds a flat world of rectangular bounds, straight walls and disc obstacles, plus a robot's
 * start pose and arm joints, from JSON; every bad value makes the constructor throw ConfigError.
 * After that, advance_base moves the base by its velocity, stopping it when the step would leave
 * free space or cross a wall, and note_pose records the path as it goes. World::cast finds the
 * nearest bound, wall or obstacle along a ray with the shared to_segment and to_disc helpers.
 * RobotModel's public methods lock _mutex; note_pose relies on its caller already holding it.
 */
#include "robot_model.hpp"

#include <algorithm>
#include <cmath>

namespace robot_bridge_sim {

namespace {

/// A list of `n` finite numbers; `key` names it in the error.
std::vector<double> numbers(const Json& v, size_t n, const std::string& key) {
    // Size is checked before the elements: with n = 4, a list of 3 throws here.
    if (!v.is_array() || v.size() != n) {
        throw ConfigError("'" + key + "' must be a list of " + std::to_string(n) + " numbers");
    }
    std::vector<double> out;
    for (size_t i = 0; i < n; ++i) {
        // NaN and infinities are refused as well as non-numbers, and the message names the failing
        // index.
        if (!v[i].is_number() || !std::isfinite(v[i].get<double>())) {
            throw ConfigError("'" + key + "[" + std::to_string(i) + "]' must be a number");
        }
        out.push_back(v[i].get<double>());
    }
    return out;
}

double cross(double ax, double ay, double bx, double by) {
    return ax * by - ay * bx;
}

// A miss is infinity, so any real hit compares smaller and consider in cast keeps the nearest.
constexpr double kMiss = std::numeric_limits<double>::infinity();

// Where the ray (px, py) + t (dx, dy), t >= 0, meets the segment: t, or
// infinity when it misses (or runs parallel).
double to_segment(double px, double py, double dx, double dy, double x1, double y1, double x2,
                  double y2) {
    const double ex = x2 - x1, ey = y2 - y1;
    const double denom = cross(dx, dy, ex, ey);
    // This also covers a zero direction, so clear_path treats a move of length 0 as clear.
    if (denom == 0) return kMiss;
    // t is the distance along the ray in units of (dx, dy); u runs from 0 at (x1, y1) to 1 at (x2,
    // y2). Ray from (0, 0) along (1, 0) against the segment (2, -1) to (2, 1): denom = 2, t = 4 /
    // 2 = 2, u = 1 / 2 = 0.5, a hit at the segment's middle.
    const double t = cross(x1 - px, y1 - py, ex, ey) / denom;
    const double u = cross(x1 - px, y1 - py, dx, dy) / denom;
    return t >= 0 && u >= 0 && u <= 1 ? t : kMiss;
}

// As to_segment, for a disc and a direction of length 1.
double to_disc(double px, double py, double dx, double dy, const Obstacle& o) {
    const double fx = px - o.x, fy = py - o.y;
    // The quadratic's leading term is 1 because the direction has length 1. A start inside the
    // disc gives near < 0, and the exit distance far is returned: from the centre of a disc of
    // radius 1, near = -1 and far = 1.
    const double b = fx * dx + fy * dy;
    const double disc = b * b - (fx * fx + fy * fy - o.radius * o.radius);
    if (disc < 0) return kMiss;
    const double root = std::sqrt(disc);
    const double near = -b - root, far = -b + root;
    if (near >= 0) return near;
    return far >= 0 ? far : kMiss;
}

}  // namespace

bool World::free(double x, double y) const {
    if (x < min_x || x > max_x || y < min_y || y > max_y) return false;
    // Bounds are inclusive, but a point exactly on an obstacle's rim counts as free, because the
    // test is strict.
    return std::none_of(obstacles.begin(), obstacles.end(),
                        [&](const Obstacle& o) { return std::hypot(x - o.x, y - o.y) < o.radius; });
}

bool World::clear_path(double x1, double y1, double x2, double y2) const {
    return std::none_of(walls.begin(), walls.end(), [&](const Wall& w) {
        // The direction is the whole move, so t <= 1 means a wall lies within the move, its end
        // point included.
        return to_segment(x1, y1, x2 - x1, y2 - y1, w.x1, w.y1, w.x2, w.y2) <= 1;
    });
}

RayHit World::cast(double x, double y, double angle) const {
    // Direction of length 1, as to_disc requires.
    const double dx = std::cos(angle), dy = std::sin(angle);
    RayHit hit;
    auto consider = [&](double distance, RayHit::Kind kind) {
        if (distance < hit.distance) hit = {distance, kind};
    };
    // The corners in order, with the first repeated at the end, give the four sides as segments i
    // to i + 1.
    const double bx[5] = {min_x, max_x, max_x, min_x, min_x};
    const double by[5] = {min_y, min_y, max_y, max_y, min_y};
    for (int i = 0; i < 4; ++i) {
        consider(to_segment(x, y, dx, dy, bx[i], by[i], bx[i + 1], by[i + 1]), RayHit::Kind::bound);
    }
    for (const Wall& w : walls) {
        consider(to_segment(x, y, dx, dy, w.x1, w.y1, w.x2, w.y2), RayHit::Kind::wall);
    }
    for (const Obstacle& o : obstacles) consider(to_disc(x, y, dx, dy, o), RayHit::Kind::obstacle);
    return hit;
}

RobotModel::RobotModel(const Json& robot, const Json& world) {
    if (robot.contains("arms") && robot["arms"].is_object()) {
        for (const auto& [arm, joints] : robot["arms"].items()) {
            for (const auto& [joint, j] : joints.items()) {
                // Joints start at 0 where the limits allow it.
                const double lo = j.value("min", 0.0), hi = j.value("max", 0.0);
                // 0 is clamped into the limits, taken in either order: min 0.5 and max 2 gives
                // 0.5, min -1 and max 1 gives 0, and no limits at all gives 0.
                _state.joints[arm][joint] = std::clamp(0.0, std::min(lo, hi), std::max(lo, hi));
            }
        }
    }
    if (!world.is_object()) throw ConfigError("'world' must be an object");
    const auto b = numbers(world.at("bounds"), 4, "world.bounds");
    _world.min_x = b[0];
    _world.min_y = b[1];
    _world.max_x = b[2];
    _world.max_y = b[3];
    if (_world.min_x >= _world.max_x || _world.min_y >= _world.max_y) {
        throw ConfigError("'world.bounds' must be [min_x, min_y, max_x, max_y] with min < max");
    }
    const Json& walls = world.at("walls");
    if (!walls.is_array()) throw ConfigError("'world.walls' must be a list");
    for (size_t i = 0; i < walls.size(); ++i) {
        const auto w = numbers(walls[i], 4, "world.walls[" + std::to_string(i) + "]");
        _world.walls.push_back({w[0], w[1], w[2], w[3]});
    }
    const Json& obstacles = world.at("obstacles");
    if (!obstacles.is_array()) throw ConfigError("'world.obstacles' must be a list");
    for (size_t i = 0; i < obstacles.size(); ++i) {
        const auto o = numbers(obstacles[i], 3, "world.obstacles[" + std::to_string(i) + "]");
        if (o[2] <= 0) {
            throw ConfigError("'world.obstacles[" + std::to_string(i) +
                              "]' must be [x, y, radius] with a radius above 0");
        }
        _world.obstacles.push_back({o[0], o[1], o[2]});
    }
    const auto p = numbers(robot.at("start_pose"), 3, "robot.start_pose");
    _state.pose = {p[0], p[1], p[2]};
    // The start pose goes on the path first, so note_pose always has a back() to compare with.
    _path.push_back(_state.pose);
    if (!_world.free(p[0], p[1])) {
        throw ConfigError(
            "'robot.start_pose' must be inside 'world.bounds' and clear of obstacles");
    }
}

bool RobotModel::advance_base(double seconds) {
    std::lock_guard<std::mutex> lock(_mutex);
    Pose& p = _state.pose;
    const BaseVelocity& v = _state.velocity;
    const double c = std::cos(p.theta), s = std::sin(p.theta);
    // The velocity is in the robot's frame and is rotated into the world by theta: at theta =
    // pi/2, linear_x = 1 for 1 s leaves x the same and adds 1 to y.
    const double x = p.x + (v.linear_x * c - v.linear_y * s) * seconds;
    const double y = p.y + (v.linear_x * s + v.linear_y * c) * seconds;
    // remainder wraps the heading into [-pi, pi].
    const double theta = std::remainder(p.theta + v.angular_z * seconds, 2 * M_PI);
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(theta) || !_world.free(x, y) ||
        !_world.clear_path(p.x, p.y, x, y)) {
        // A refused step zeroes the velocity and leaves the pose as it was.
        _state.velocity = {};
        return false;
    }
    p.x = x;
    p.y = y;
    p.theta = theta;
    note_pose();
    return true;
}

bool RobotModel::place_obstacle(const Obstacle& o, std::string& why) {
    if (!std::isfinite(o.x) || !std::isfinite(o.y) || !std::isfinite(o.radius) || o.radius <= 0) {
        why = "an obstacle is [x, y, radius] with finite numbers and a radius above 0";
        return false;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    // The base could never move again.
    if (std::hypot(_state.pose.x - o.x, _state.pose.y - o.y) < o.radius) {
        why = "the obstacle would cover the base";
        return false;
    }
    _world.obstacles.push_back(o);
    return true;
}

size_t RobotModel::remove_obstacles_at(double x, double y) {
    std::lock_guard<std::mutex> lock(_mutex);
    auto& obstacles = _world.obstacles;
    const size_t before = obstacles.size();
    obstacles.erase(
        std::remove_if(obstacles.begin(), obstacles.end(),
                       [&](const Obstacle& o) { return std::hypot(x - o.x, y - o.y) <= o.radius; }),
        obstacles.end());
    return before - obstacles.size();
}

void RobotModel::note_pose() {
    const Pose& p = _state.pose;
    if (!std::isfinite(p.x) || !std::isfinite(p.y) ||
        std::hypot(p.x - _path.back().x, p.y - _path.back().y) < kPathStep) {
        return;
    }
    if (_path.size() == kPathLimit) _path.pop_front();
    _path.push_back(p);
}

std::vector<Pose> RobotModel::path() const {
    std::lock_guard<std::mutex> lock(_mutex);
    // A copy is taken under the lock, so the caller never reads _path while advance_base changes
    // it.
    return {_path.begin(), _path.end()};
}

Json RobotModel::snapshot() const {
    std::lock_guard<std::mutex> lock(_mutex);
    Json joints = Json::object();
    // Joints are rebuilt as a nested object of arm, then joint, then position; with no arms this
    // stays {}.
    for (const auto& [arm, js] : _state.joints) {
        for (const auto& [joint, position] : js) joints[arm][joint] = position;
    }
    const RobotState& s = _state;
    return {{"pose", {{"x", s.pose.x}, {"y", s.pose.y}, {"theta", s.pose.theta}}},
            {"velocity",
             {{"linear_x", s.velocity.linear_x},
              {"linear_y", s.velocity.linear_y},
              {"angular_z", s.velocity.angular_z}}},
            {"joints", joints}};
}

}  // namespace robot_bridge_sim
