// The robot's state under one lock: the mobile base's pose and velocities,
// the arms' joint positions, and the world it moves in (bounds, walls and
// round obstacles from the configuration). Modules read and change it; the
// simulated clock drives what changes over time.
#pragma once

#include "config.hpp"

#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace robot_bridge_sim {

struct Pose {
    double x = 0, y = 0, theta = 0;  // metres, radians
};

struct BaseVelocity {
    double linear_x = 0, linear_y = 0, angular_z = 0;  // in the robot's frame
};

struct Wall {
    double x1, y1, x2, y2;
};

struct Obstacle {
    double x, y, radius;
};

/// What a ray meets first.
struct RayHit {
    enum class Kind { nothing, bound, wall, obstacle };
    double distance = std::numeric_limits<double>::infinity();
    Kind kind = Kind::nothing;
};

struct World {
    double min_x = -5, min_y = -5, max_x = 5, max_y = 5;
    std::vector<Wall> walls;
    std::vector<Obstacle> obstacles;

    /// Whether the base may stand at (x, y): inside the bounds and clear of
    /// every obstacle.
    bool free(double x, double y) const;
    /// Whether the straight way from (x1, y1) to (x2, y2) crosses no wall.
    bool clear_path(double x1, double y1, double x2, double y2) const;
    /// The first bound, wall or obstacle along the ray from (x, y) at `angle`
    /// (radians); what the laser scanner and the cameras see.
    RayHit cast(double x, double y, double angle) const;
};

struct RobotState {
    Pose pose;
    BaseVelocity velocity;
    /// arm → joint → position (radians or metres, as the joint's kind says).
    std::map<std::string, std::map<std::string, double>> joints;
};

class RobotModel {
  public:
    /// From the configuration's "robot" (arms, start pose) and "world"
    /// sections; throws ConfigError naming the key that is wrong.
    RobotModel(const Json& robot, const Json& world);

    /// Runs `f` with the state locked; `f` must not block. A pose that `f`
    /// changes joins the base's path.
    template <class F>
    auto with(F&& f) {
        std::lock_guard<std::mutex> lock(_mutex);
        struct NotePose {
            RobotModel& model;
            ~NotePose() { model.note_pose(); }
        } note{*this};
        return f(_state);
    }
    template <class F>
    auto with(F&& f) const {
        std::lock_guard<std::mutex> lock(_mutex);
        return f(static_cast<const RobotState&>(_state));
    }

    /// A copy of the world; its obstacles change through the two calls below.
    World world() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _world;
    }
    /// Places a disc obstacle; false, with the reason in `why`, when it is not
    /// a disc of finite centre and positive radius or would cover the base.
    bool place_obstacle(const Obstacle& o, std::string& why);
    /// Removes every obstacle whose disc holds (x, y); returns how many.
    size_t remove_obstacles_at(double x, double y);

    /// Moves the base by its velocities over `seconds`; a move that would
    /// leave the free space stops the base where it is. False when stopped.
    bool advance_base(double seconds);

    /// The state as JSON, for the control channel's `status`.
    Json snapshot() const;

    /// The base's path so far, oldest first: the start pose and each pose
    /// at least kPathStep from the one before, the last kPathLimit of them.
    std::vector<Pose> path() const;
    static constexpr size_t kPathLimit = 10000;
    static constexpr double kPathStep = 0.01;  // metres

  private:
    void note_pose();  // with the lock held

    std::deque<Pose> _path;
    mutable std::mutex _mutex;
    RobotState _state;
    World _world;
};

}  // namespace robot_bridge_sim
