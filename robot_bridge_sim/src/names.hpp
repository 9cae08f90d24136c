// The names the robot side serves and reads. Spelled out here rather than
// taken from the SDK's headers, so that a misspelt name on either side shows
// up as a failed exchange in the tests. The controller names are the
// exception: both sides take the one list of the data layer.
#pragma once

#include "controller_names.hpp"

namespace robot_bridge_sim::names {

inline constexpr const char* kRegisterService = "RegisterAppService";
inline constexpr const char* kEnableService = "EnableServService";
inline constexpr const char* kAppLogPrefix = "toviapplog_";
inline constexpr const char* kCmdVelTopic = "CmdVelTopic";
inline constexpr const char* kSensorsTopic = "SensorsTopic";
inline constexpr const char* kNavigationGoalTopic = "NavigationGoal";
inline constexpr const char* kNavigationStatusTopic = "NavigationStatus";
inline constexpr const char* kInteractionsLedsTopic = "InteractionsLeds";
// A camera's frames travel on kCameraTopicPrefix + name + kCameraTopicSuffix.
inline constexpr const char* kCameraTopicPrefix = "CompImage_cam_";
inline constexpr const char* kCameraTopicSuffix = "_Topic";
inline constexpr const char* kCameraStreamingService = "CamerasStreamingEnable";

inline constexpr const char* kInterfaceVersion = "0.5.0";
inline constexpr const char* kCommServerAppId = "comm_server_mode";

inline constexpr const auto& kControllerNames = ddsmessages::CONTROLLER_NAMES;

}  // namespace robot_bridge_sim::names
