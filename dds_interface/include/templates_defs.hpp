// The type supports for which the endpoint templates are instantiated (in
// dds_interface/src); other translation units only refer to those instances.
#pragma once

#include "dds_types.hpp"

// X(message type support)
#define TOVI_DDS_MESSAGE_TYPES(X) \
    X(ArmCancelPubSubType)        \
    X(ArmJointsGoalPubSubType)    \
    X(ArmJointsStatusPubSubType)  \
    X(ArmPoseGoalPubSubType)      \
    X(ArmPoseStatusPubSubType)    \
    X(CommMsgSimplePubSubType)    \
    X(CompressedImagePubSubType)  \
    X(InteractionLedsPubSubType)  \
    X(LaserScanPubSubType)        \
    X(LogRecordPubSubType)        \
    X(NavigationGoalPubSubType)   \
    X(NavigationStatusPubSubType) \
    X(SensorsPubSubType)          \
    X(TestMessagePubSubType)      \
    X(TwistPubSubType)

// X(request type support, reply type support)
#define TOVI_DDS_SERVICE_TYPES(X)                                              \
    X(CameraStreamingEnableReqPubSubType, CameraStreamingEnableRespPubSubType) \
    X(CommMsgReqPubSubType, CommMsgRespPubSubType)                             \
    X(CommRequestReqPubSubType, CommRequestRespPubSubType)                     \
    X(EnableServiceReqPubSubType, EnableServiceRespPubSubType)                 \
    X(RegisterAppReqPubSubType, RegisterAppRespPubSubType)                     \
    X(TestServiceReqPubSubType, TestServiceRespPubSubType)
