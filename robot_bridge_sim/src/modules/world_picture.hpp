// A top-down picture of the world and of the base's path so far, for people
// who would rather look than read.
#pragma once

#include "module.hpp"

namespace robot_bridge_sim {

/// The control-channel command `world_png WIDTH HEIGHT FILE`: writes a PNG of
/// WIDTH x HEIGHT pixels to FILE (the rest of the line, opened as it is).
ModuleCommand world_picture_command(const RobotModel& robot);

}  // namespace robot_bridge_sim
