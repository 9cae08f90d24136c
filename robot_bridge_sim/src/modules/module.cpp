#include "module.hpp"

#include <algorithm>

#include "../names.hpp"

namespace robot_bridge_sim {

RobotModules make_modules(const Json& robot) {
    // The robot functions built so far; every other controller name enables
    // with an empty document until its module is built.
    RobotModules built;
    built.push_back(make_motion_module(robot));
    built.push_back(make_arms_module(robot));
    built.push_back(make_cameras_module(robot));
    built.push_back(make_interactions_module(robot));
    built.push_back(make_lidar_module(robot));
    built.push_back(make_sensors_module(robot));
    built.push_back(make_navigation_module(robot));
    built.push_back(make_communication_module(robot));

    RobotModules modules;
    for (const char* name : names::kControllerNames) {
        auto it = std::find_if(built.begin(), built.end(),
                               [&](const auto& m) { return m && m->controller() == name; });
        modules.push_back(it != built.end() ? std::move(*it) : std::make_unique<RobotModule>(name));
    }
    for (const auto& m : built) {
        if (m) throw std::logic_error("module '" + m->controller() + "' serves no controller name");
    }
    return modules;
}

}  // namespace robot_bridge_sim
