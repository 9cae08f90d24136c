// The robot's arms: the latest joint positions of every arm as Python dicts,
// joint and pose goals checked against the arms, joints and limits the bridge
// described, a cancel, the status of the bridge's two planners, and a goal
// callback called once when a goal ends.
#pragma once

#include <boost/python/dict.hpp>
#include <boost/python/object.hpp>
#include <boost/python/tuple.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "ArmCancelPubSubTypes.h"
#include "ArmJointsGoalPubSubTypes.h"
#include "ArmJointsStatusPubSubTypes.h"
#include "ArmPoseGoalPubSubTypes.h"
#include "ArmPoseStatusPubSubTypes.h"
#include "controllers/base_controller.hpp"
#include "controllers/goal_callback.hpp"
#include "dds_publisher.hpp"
#include "dds_subscriber.hpp"
#include "listeners/python_callback.hpp"

// The status byte of one planner. A received byte is kept as it is: a value
// outside these three is neither moving nor success.
enum class ArmStatusEnum : uint8_t { success = 0, error = 1, moving = 2 };

class ArmsController : public BaseController {
  public:
    ArmsController(std::string app_id, ddsinterface::DDSParticipantPtr dds_participant,
                   bool comm_server_mode, const json& extra_info);
    ~ArmsController() override;

    // The controller's own dicts, changed in place by later samples.
    boost::python::dict get_joints_position(bool degrees = false);
    boost::python::list get_arms_list();
    boost::python::list get_joints_list(const std::string& arm);
    void set_joints_position(const std::string& arm_name, const boost::python::dict& positions,
                             bool degrees = false,
                             const boost::python::object& callback = boost::python::object());
    void set_pose(const std::string& arm_name, const boost::python::tuple& position,
                  const boost::python::tuple& orientation, bool degrees = false,
                  const boost::python::object& callback = boost::python::object());
    void cancel_movement();
    bool is_moving();
    bool was_successful();

  protected:
    // The goal check: each planner's callback fires once its goal has ended.
    void check_listeners_internal() override;
    void release_endpoints() override;

  private:
    // One planner of the bridge: its last status, and the callback of the
    // goal in progress with the statuses it has consumed (a newer one is the
    // "new status" mark).
    template <class T>
    struct Planner {
        Planner() : status(mutex), goal(status) {}
        boost::mutex mutex;
        inbound::Latest<T> status;
        GoalCallback<T> goal;
    };

    struct JointInfo {
        bool is_revolute = false;
        double min = 0.0;
        double max = 0.0;
    };

    // A joint that "joints_info" did not name is not revolute and has both limits 0.0.
    JointInfo joint_info(const std::string& arm, const std::string& joint) const;
    void read_joints_info();
    void update_joints_position_dict();
    // ToviArmsNotValidArmName unless the joint positions named the arm.
    void require_known_arm(const std::string& arm_name);
    template <class T>
    static void store_goal_callback(Planner<T>& planner, const boost::python::object& callback);
    template <class T>
    static uint8_t status_of(const Planner<T>& planner);
    template <class T>
    static void check_goal(Planner<T>& planner);

    ddsinterface::DDSSubscriber<ArmJointsGoalPubSubType>* _dds_sub_arm_joints_position = nullptr;
    ddsinterface::DDSPublisher<ArmJointsGoalPubSubType>* _dds_pub_arm_joints_goal = nullptr;
    ddsinterface::DDSSubscriber<ArmJointsStatusPubSubType>* _dds_sub_arm_joints_status = nullptr;
    ddsinterface::DDSPublisher<ArmPoseGoalPubSubType>* _dds_pub_arm_pose_goal = nullptr;
    ddsinterface::DDSSubscriber<ArmPoseStatusPubSubType>* _dds_sub_arm_pose_status = nullptr;
    ddsinterface::DDSPublisher<ArmCancelPubSubType>* _dds_pub_arm_cancel = nullptr;

    Planner<ArmJointsStatus> _joints_planner;
    Planner<ArmPoseStatus> _pose_planner;

    // arm -> joint -> kind and limits, fixed at construction.
    std::map<std::string, std::map<std::string, JointInfo>> _joints_info;

    boost::mutex _joints_position_mutex;
    // The latest joint-position sample of each arm.
    inbound::LatestByKey<ArmJointsGoal> _joints_position_dds_msg;
    inbound::Seq _joints_position_consumed = 0;
    // Each arm's two dicts, the same objects for the controller's life, and
    // the sample they were last filled from.
    struct ArmDicts {
        boost::python::dict radians;
        boost::python::dict degrees;
        boost::shared_ptr<ArmJointsGoal> applied;
    };
    std::map<std::string, ArmDicts> _arm_dicts;
    boost::python::dict _joints_position;
    boost::python::dict _joints_position_degrees;
};

typedef boost::shared_ptr<ArmsController> ArmsControllerPtr;
