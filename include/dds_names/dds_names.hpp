// Topic and service names of the controllers. They are the contract with the
// robot bridge, which uses exactly these strings.
#pragma once

#include <string>

inline const std::string DDS_ARM_JOINTS_POSITION = "ArmJointsPosition";
inline const std::string DDS_ARM_JOINTS_GOAL_TOPIC = "ArmJointsGoal";
inline const std::string DDS_ARM_JOINTS_STATUS_TOPIC = "ArmJointsStatus";
// Defined for the bridge's sake; no controller opens it.
inline const std::string DDS_ARM_POSE_POSITION = "ArmPosePosition";
inline const std::string DDS_ARM_POSE_GOAL_TOPIC = "ArmPoseGoal";
inline const std::string DDS_ARM_POSE_STATUS_TOPIC = "ArmPoseStatus";
inline const std::string DDS_ARM_CANCEL_TOPIC = "ArmCancel";
// %1% is the camera name.
inline const std::string DDS_CAMERA_TOPIC_FORMAT = "CompImage_cam_%1%_Topic";
inline const std::string DDS_CAMERA_ENABLE_STREAMING_SERVICE = "CamerasStreamingEnable";
inline const std::string DDS_INTERACTIONS_LEDS_TOPIC = "InteractionsLeds";
inline const std::string DDS_LIDAR_TOPIC = "LaserScanTopic";
inline const std::string DDS_CMDVEL_TOPIC = "CmdVelTopic";
inline const std::string DDS_NAVIGATION_GOAL_TOPIC = "NavigationGoal";
inline const std::string DDS_NAVIGATION_STATUS_TOPIC = "NavigationStatus";
inline const std::string DDS_COMMUNICATION_MSG_FROM_APP_IN_TOPIC = "CommMsgFromApp_In";
inline const std::string DDS_COMMUNICATION_MSG_FROM_APP_OUT_TOPIC = "CommMsgFromApp_Out";
// The last two name services, although their names end in _TOPIC.
inline const std::string DDS_COMMUNICATION_MSG_FROM_SERVER_IN_TOPIC = "CommMsgFromServer_In";
inline const std::string DDS_COMMUNICATION_COMMAND_IN_TOPIC = "CommCommand_In";
