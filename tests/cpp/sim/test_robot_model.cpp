/*
 * Builds a RobotModel from a robot description and a world description, then checks how its state
 * evolves: where joints start, how the base moves or refuses to move, how rays meet the world,
 * which configs are rejected, and what the pose path keeps. Every read and write of the state goes
 * through `with`, and `drive` pairs such a write with `advance_base`.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "robot_model.hpp"

using namespace robot_bridge_sim;

namespace {

// Lift's range does not contain zero, so it shows where a joint's start value is clamped to its
// limits; turn's range does contain zero.
const Json kRobot = Json::parse(R"({
  "arms": {"left": {"lift": {"type": "revolute", "min": 0.2, "max": 1.0},
                    "turn": {"type": "revolute", "min": -1.0, "max": 1.0}}},
  "start_pose": [0, 0, 0]
})");
// The map read off the cases below: bounds up to 2 on each axis, a wall segment from (1, -1) to
// (1, 1), and a circular obstacle of radius 0.5 centred at (-1, 0).
const Json kWorld = Json::parse(R"({
  "bounds": [-2, -2, 2, 2],
  "walls": [[1, -1, 1, 1]],
  "obstacles": [[-1, 0, 0.5]]
})");

// Sets the velocity, advances the base by `seconds`, checks the move flag it returns, and gives
// back the resulting pose.
Pose drive(RobotModel& robot, BaseVelocity v, double seconds, bool expect_moved) {
    robot.with([&](RobotState& s) { s.velocity = v; });
    EXPECT_EQ(robot.advance_base(seconds), expect_moved);
    return robot.with([](const RobotState& s) { return s.pose; });
}

}  // namespace

TEST(RobotModel, JointsStartAtZeroWithinTheirLimits) {
    RobotModel robot(kRobot, kWorld);
    robot.with([](const RobotState& s) {
        // Zero is below lift's minimum of 0.2, so lift starts at 0.2.
        EXPECT_EQ(s.joints.at("left").at("lift"), 0.2);
        EXPECT_EQ(s.joints.at("left").at("turn"), 0.0);
    });
}

TEST(RobotModel, BaseMovesInItsOwnFrameAndStopsBeforeWallsObstaclesAndBounds) {
    struct Case {
        const char* what;
        BaseVelocity v;
        double seconds;
        bool moves;
        double x, y;
    };
    // A refused step leaves the pose at the origin, not partway along: 1 m/s for 1 s would end on
    // the wall at x = 1, -0.6 ends at x = -0.6 inside the obstacle (which spans x from -1.5 to
    // -0.5), and y = 3 is past the bound at 2.
    const Case cases[] = {
        {"forward", {0.5, 0, 0}, 1.0, true, 0.5, 0},
        {"through the wall at x = 1", {1, 0, 0}, 1.0, false, 0, 0},
        {"into the obstacle", {-0.6, 0, 0}, 1.0, false, 0, 0},
        {"sideways to the left", {0, 1, 0}, 1.0, true, 0, 1},
        {"out of bounds", {0, 3, 0}, 1.0, false, 0, 0},
        {"not a number", {NAN, 0, 0}, 1.0, false, 0, 0},
    };
    for (const auto& c : cases) {
        RobotModel robot(kRobot, kWorld);
        const Pose p = drive(robot, c.v, c.seconds, c.moves);
        EXPECT_NEAR(p.x, c.x, 1e-9) << c.what;
        EXPECT_NEAR(p.y, c.y, 1e-9) << c.what;
        // A refused move also clears the commanded linear velocity.
        if (!c.moves) {
            robot.with([&](const RobotState& s) { EXPECT_EQ(s.velocity.linear_x, 0) << c.what; });
        }
    }
}

TEST(RobotModel, TurningRotatesTheDirectionOfTravel) {
    RobotModel robot(kRobot, kWorld);
    // A quarter turn in one second, so the 0.5 m forward step that follows in the robot's frame
    // ends up along +y.
    drive(robot, {0, 0, M_PI / 2}, 1.0, true);
    const Pose p = drive(robot, {0.5, 0, 0}, 1.0, true);
    EXPECT_NEAR(p.theta, M_PI / 2, 1e-9);
    EXPECT_NEAR(p.x, 0, 1e-9);
    EXPECT_NEAR(p.y, 0.5, 1e-9);
}

TEST(RobotModel, MalformedWorldIsRefusedWithItsKey) {
    // Each world breaks one shape rule (three numbers for bounds, three for a wall, a negative
    // radius), and the error text must quote the key that broke it.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"bounds": [0, 0, 1], "walls": [], "obstacles": []})", "'world.bounds'"},
        {R"({"bounds": [0, 0, 1, 1], "walls": [[0, 0, 1]], "obstacles": []})", "'world.walls[0]'"},
        {R"({"bounds": [0, 0, 1, 1], "walls": [], "obstacles": [[0, 0, -1]]})",
         "'world.obstacles[0]'"},
    };
    for (const auto& [world, key] : cases) {
        try {
            RobotModel robot(kRobot, Json::parse(world));
            ADD_FAILURE() << world;
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
        }
    }
}

TEST(RobotModel, RaysMeetTheNearestBoundWallOrObstacle) {
    const World world = RobotModel(kRobot, kWorld).world();
    struct Case {
        const char* what;
        double x, y, angle;
        RayHit::Kind kind;
        double distance;
    };
    const Case cases[] = {
        {"the wall at x = 1", 0, 0, 0, RayHit::Kind::wall, 1.0},
        {"the obstacle's near side", 0, 0, M_PI, RayHit::Kind::obstacle, 0.5},
        {"the bound past the wall's end", 0, 0, M_PI / 2, RayHit::Kind::bound, 2.0},
        {"the bound, diagonally", 1.5, 1.0, M_PI / 4, RayHit::Kind::bound, std::sqrt(0.5)},
        {"from inside the obstacle, its far side", -1, 0, M_PI, RayHit::Kind::obstacle, 0.5},
        {"the wall from behind", 1.5, 0, M_PI, RayHit::Kind::wall, 0.5},
    };
    for (const auto& c : cases) {
        const RayHit hit = world.cast(c.x, c.y, c.angle);
        EXPECT_EQ(hit.kind, c.kind) << c.what;
        EXPECT_NEAR(hit.distance, c.distance, 1e-9) << c.what;
    }
    // A ray that starts outside the bounds and points away from everything hits nothing, at
    // infinite distance.
    const RayHit outside = world.cast(3, 0, 0);
    EXPECT_EQ(outside.kind, RayHit::Kind::nothing);
    EXPECT_TRUE(std::isinf(outside.distance));
}

TEST(RobotModel, PathKeepsPosesACentimetreApartAndOnlyTheLatest) {
    RobotModel robot(kRobot, kWorld);
    auto place = [&](double x, double y) {
        robot.with([&](RobotState& s) { s.pose = {x, y, 0}; });
    };
    // A move of 0.005 from the start is under the centimetre spacing, a NaN pose is never
    // recorded, and (0, 0) is the start itself, so only the start remains.
    place(0.005, 0);  // under a centimetre from the start
    place(NAN, 0);    // never drawn
    place(0, 0);
    ASSERT_EQ(robot.path().size(), 1u);
    EXPECT_EQ(robot.path().front().x, 0.0);

    // Velocities move the base too.
    drive(robot, {0.5, 0, 0}, 0.1, true);
    ASSERT_EQ(robot.path().size(), 2u);
    EXPECT_DOUBLE_EQ(robot.path().back().x, 0.05);

    // Back and forth more times than the path holds: the oldest poses go.
    for (size_t i = 0; i < RobotModel::kPathLimit + 10; ++i) place(i % 2 ? 0.5 : 0.6, 0.5);
    const std::vector<Pose> path = robot.path();
    ASSERT_EQ(path.size(), RobotModel::kPathLimit);
    EXPECT_EQ(path.front().y, 0.5);
    EXPECT_EQ(path.back().x, 0.5);
}
