#include "module.hpp"

namespace robot_bridge_sim {

RobotModules make_modules(const Json& robot) {
    RobotModules modules;
    modules.push_back(make_motion_module(robot));
    // Enabled with an empty document; their topics come with their modules.
    modules.push_back(std::make_unique<RobotModule>("lidar"));
    modules.push_back(std::make_unique<RobotModule>("sensors"));
    modules.push_back(make_arms_module(robot));
    modules.push_back(make_cameras_module(robot));
    modules.push_back(std::make_unique<RobotModule>("communication"));
    modules.push_back(std::make_unique<RobotModule>("navigation"));
    modules.push_back(make_interactions_module(robot));
    return modules;
}

}  // namespace robot_bridge_sim
