// The controller names, in this order: what an application may ask to enable
// and what the robot bridge grants. The SDK and the robot side both take them
// from here.
#pragma once

#include <array>

namespace ddsmessages {

inline constexpr std::array<const char*, 8> CONTROLLER_NAMES = {
    "motion", "lidar", "sensors", "arms", "cameras", "communication", "navigation", "interactions"};

}  // namespace ddsmessages
