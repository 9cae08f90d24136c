/*
 * Builds one module per robot function from the robot description, then lists them again in the
 * order of names::kControllerNames, so the result follows the controller names rather than the
 * order of the factory calls. Each factory reads and checks its own part of the description and
 * may throw ConfigError. The two passes check that every controller name has a module and that
 * every module serves a name, and they throw std::logic_error otherwise.
 */
#include "module.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "../names.hpp"

namespace robot_bridge_sim {

RobotModules make_modules(const Json& robot) {
    // One module per robot function, in the order of the controller names.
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
    // Moving a module out leaves a null pointer in `built`. The null check makes later lookups
    // ignore modules already taken.
    for (const char* name : names::kControllerNames) {
        auto it = std::find_if(built.begin(), built.end(),
                               [&](const auto& m) { return m && m->controller() == name; });
        if (it == built.end()) throw std::logic_error(std::string("no module for '") + name + "'");
        modules.push_back(std::move(*it));
    }
    // A module still non-null here serves no name. This includes a second module reporting the
    // same controller name as one already taken.
    for (const auto& m : built) {
        if (m) throw std::logic_error("module '" + m->controller() + "' serves no controller name");
    }
    return modules;
}

}  // namespace robot_bridge_sim
