/*
 * Drives the robot's arms over DDS and presents them to Python. The constructor opens a subscriber
 * that keeps joint positions per arm, publishers for joint goals, pose goals and cancels, and
 * subscribers for the two planners' statuses. It then reads joint limits from extra_info and waits
 * for a first position sample. Each query first calls update_joints_position_dict, which turns the
 * latest sample of each arm into a radian dict and a degree dict. The setters check their input
 * against those dicts and the limits before they send, and check_listeners_internal hands each
 * planner's status to its goal callback holder.
 */
#include "controllers/arms_controller.hpp"

#include <Python.h>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/python.hpp>

#include <algorithm>

#include "dds_names/dds_names.hpp"
#include "dds_participant.hpp"
#include "exceptions/tovi_exception.hpp"
#include "utils.hpp"

namespace py = boost::python;

namespace {

// Statuses are compared as the uint8_t that the status samples carry, so the enum values are cast
// once here.
const uint8_t kSuccess = static_cast<uint8_t>(ArmStatusEnum::success);
const uint8_t kMoving = static_cast<uint8_t>(ArmStatusEnum::moving);

// An object of the document; null counts as empty, another type throws the
// JSON library's type error.
const json::object_t& object_of(const json& value) {
    // This is a function-local static, so the reference returned for null stays valid after the
    // call.
    static const json::object_t empty;
    if (value.is_null()) return empty;
    return value.get_ref<const json::object_t&>();
}

// A non-null endpoint passes through unchanged; a null one becomes a ToviMotionException, for
// example "Could not create 'X' DDS publisher" for topic X.
template <class Endpoint>
Endpoint* required(Endpoint* endpoint, const std::string& topic, const char* kind) {
    if (!endpoint) {
        throw ToviMotionException(
            (boost::format("Could not create '%1%' DDS %2%") % topic % kind).str());
    }
    return endpoint;
}

std::string arm_not_recognized(const std::string& arm) {
    return (boost::format("Arm '%1%' not recognized.") % arm).str();
}

}  // namespace

// _joints_position_dds_msg keeps the latest sample of each arm, keyed by arm_name, and is guarded
// by _joints_position_mutex.
ArmsController::ArmsController(std::string app_id, ddsinterface::DDSParticipantPtr dds_participant,
                               bool comm_server_mode, const json& extra_info)
    : BaseController(std::move(app_id), std::move(dds_participant), comm_server_mode, extra_info),
      _joints_position_dds_msg(_joints_position_mutex,
                               [](const ArmJointsGoal& sample) { return sample.arm_name(); }) {
    using namespace ddsinterface;
    try {
        _dds_sub_arm_joints_position = required(
            open_inbound<ArmJointsGoalPubSubType>(
                DDS_ARM_JOINTS_POSITION, config_subscriber::DEFAULT, _joints_position_dds_msg),
            DDS_ARM_JOINTS_POSITION, "subscriber");
        // The goal publishers use WAIT_ACK and the cancel publisher uses DEFAULT. The two status
        // subscribers store into the planners' status slots, which status_of and check_goal read.
        _dds_pub_arm_joints_goal =
            required(open_outbound<ArmJointsGoalPubSubType>(DDS_ARM_JOINTS_GOAL_TOPIC,
                                                            config_publisher::WAIT_ACK),
                     DDS_ARM_JOINTS_GOAL_TOPIC, "publisher");
        _dds_pub_arm_pose_goal = required(open_outbound<ArmPoseGoalPubSubType>(
                                              DDS_ARM_POSE_GOAL_TOPIC, config_publisher::WAIT_ACK),
                                          DDS_ARM_POSE_GOAL_TOPIC, "publisher");
        _dds_pub_arm_cancel = required(
            open_outbound<ArmCancelPubSubType>(DDS_ARM_CANCEL_TOPIC, config_publisher::DEFAULT),
            DDS_ARM_CANCEL_TOPIC, "publisher");
        _dds_sub_arm_joints_status = required(
            open_inbound<ArmJointsStatusPubSubType>(
                DDS_ARM_JOINTS_STATUS_TOPIC, config_subscriber::DEFAULT, _joints_planner.status),
            DDS_ARM_JOINTS_STATUS_TOPIC, "subscriber");
        _dds_sub_arm_pose_status = required(
            open_inbound<ArmPoseStatusPubSubType>(DDS_ARM_POSE_STATUS_TOPIC,
                                                  config_subscriber::DEFAULT, _pose_planner.status),
            DDS_ARM_POSE_STATUS_TOPIC, "subscriber");
        // Limits are read before the wait, so a malformed extra_info fails without waiting for a
        // sample.
        read_joints_info();
        // The controller is usable only once a first joint sample has arrived; without one, no arm
        // is known and every setter would refuse its arm.
        if (!wait_for_sample(_joints_position_dds_msg)) {
            throw ToviArmsNoJointData("Timeout. No joint data received.");
        }
    } catch (...) {
        // Nothing of a failed enabling may stay registered under the topic names.
        release_endpoints();
        throw;
    }
}

ArmsController::~ArmsController() {
    // Python's lock is released for the teardown, which may wait on _publish_mutex until a send in
    // progress ends.
    ToviUtils::detail::ScopedGilRelease unlocked;
    release_endpoints();
}

void ArmsController::release_endpoints() {
    // In a forked child the endpoints' threads stayed in the parent.
    if (!owned_by_this_process()) return;
    {
        // A send in progress ends first; a later one finds no publisher.
        std::lock_guard<std::mutex> lock(_publish_mutex);
        // Publishers are cleared under the lock that sends hold, and subscribers without it; the
        // base then deletes the DDS entities, subscribers first.
        _dds_pub_arm_joints_goal = nullptr;
        _dds_pub_arm_pose_goal = nullptr;
        _dds_pub_arm_cancel = nullptr;
    }
    _dds_sub_arm_joints_position = nullptr;
    _dds_sub_arm_joints_status = nullptr;
    _dds_sub_arm_pose_status = nullptr;
    BaseController::release_endpoints();
}

// Expects {"joints_info": {arm: {joint: {"type", "min", "max"}}}}. For example, {"left": {"j1":
// {"type": "revolute", "min": -1.5, "max": 1.5}}} gives _joints_info["left"]["j1"] as revolute
// with limits -1.5 and 1.5.
void ArmsController::read_joints_info() {
    const auto found = _extra_info.find("joints_info");
    if (found == _extra_info.end()) {
        // find gives end() for a document that is not an object, so this call is what makes an
        // array or a number throw.
        object_of(_extra_info);  // the document itself must still be an object
        return;
    }
    for (const auto& arm : object_of(*found)) {
        for (const auto& joint : object_of(arm.second)) {
            const json::object_t& entry = object_of(joint.second);
            JointInfo info;
            const auto type = entry.find("type");
            // A type other than "revolute", or no type at all, leaves the joint's value
            // unconverted between degrees and radians.
            info.is_revolute = type != entry.end() && type->second == "revolute";
            const auto limit = [&entry](const char* key) {
                const auto it = entry.find(key);
                // A missing limit fails like one that is not a number.
                return (it == entry.end() ? json() : it->second).get<double>();
            };
            info.min = limit("min");
            info.max = limit("max");
            _joints_info[arm.first][joint.first] = info;
        }
    }
}

// An unknown arm or joint gives a default JointInfo, so range checks and conversion then use its
// default values.
ArmsController::JointInfo ArmsController::joint_info(const std::string& arm,
                                                     const std::string& joint) const {
    const auto a = _joints_info.find(arm);
    if (a == _joints_info.end()) return JointInfo();
    const auto j = a->second.find(joint);
    return j == a->second.end() ? JointInfo() : j->second;
}

void ArmsController::update_joints_position_dict() {
    ensure_owned_by_this_process();
    // The latest sample of each arm, copied under the lock: a burst of samples
    // between two queries is one update, and no DDS thread waits on Python.
    inbound::LatestByKey<ArmJointsGoal>::Map latest;
    // newer_than fills latest and returns false when nothing has come since
    // _joints_position_consumed; in that case the dicts stay as they are.
    if (!_joints_position_dds_msg.newer_than(_joints_position_consumed, latest)) return;
    for (const auto& entry : latest) {
        const std::string& arm = entry.first;
        const boost::shared_ptr<ArmJointsGoal>& sample = entry.second;
        const bool known = _arm_dicts.count(arm) != 0;
        ArmDicts& dicts = _arm_dicts[arm];
        // Entries a caller deleted come back with the arm's next sample only.
        if (dicts.applied == sample) continue;
        dicts.applied = sample;
        // The arm's entry in each exposed dict is set only for a new arm or for one a caller
        // removed; otherwise only dicts.radians and dicts.degrees receive the joint values below.
        if (!known || !_joints_position.has_key(arm)) _joints_position[arm] = dicts.radians;
        if (!known || !_joints_position_degrees.has_key(arm)) {
            _joints_position_degrees[arm] = dicts.degrees;
        }
        const auto& names = sample->joints_names();
        const auto& goals = sample->joints_goals();
        // A sample with fewer positions than names: the names without one keep their value.
        const std::size_t count = std::min(names.size(), goals.size());
        // For example, names a, b, c with goals 0.1, 0.2 writes a and b only, and c keeps its
        // earlier value or stays absent.
        for (std::size_t i = 0; i < count; ++i) {
            const double p = goals[i];
            dicts.radians[names[i]] = p;
            // Only revolute joints are converted for the degree dict, so a non-revolute joint
            // shows the same number in both dicts.
            dicts.degrees[names[i]] =
                joint_info(arm, names[i]).is_revolute ? ToviUtils::rad2deg(p) : p;
        }
    }
}

py::dict ArmsController::get_joints_position(bool degrees) {
    update_joints_position_dict();
    return degrees ? _joints_position_degrees : _joints_position;
}

py::list ArmsController::get_arms_list() {
    update_joints_position_dict();
    return py::list(_joints_position.keys());
}

void ArmsController::require_known_arm(const std::string& arm_name) {
    // An arm counts as known only while _joints_position holds its key, which takes a received
    // sample.
    if (!_joints_position.has_key(arm_name))
        throw ToviArmsNotValidArmName(arm_not_recognized(arm_name));
}

py::list ArmsController::get_joints_list(const std::string& arm) {
    update_joints_position_dict();
    require_known_arm(arm);
    // The joint names are the keys of the arm's radian dict, that is, the joints named in its
    // samples so far.
    return py::list(_joints_position[arm].attr("keys")());
}

template <class T>
void ArmsController::store_goal_callback(Planner<T>& planner, const py::object& callback) {
    // None keeps whatever callback the planner already holds.
    if (callback.is_none()) return;
    // Validated first, without a lock (it may run Python code): a refused
    // callable leaves the stored one in place. The one replaced goes after the unlock.
    const PythonCallbackPtr replaced =
        planner.goal.replace(boost::make_shared<PythonCallback>(callback, 1));
}

void ArmsController::set_joints_position(const std::string& arm_name, const py::dict& positions,
                                         bool degrees, const py::object& callback) {
    update_joints_position_dict();
    require_known_arm(arm_name);
    // The callback is stored before the positions are checked, so it stays stored even if the goal
    // is refused below.
    store_goal_callback(_joints_planner, callback);

    auto goal = boost::make_shared<ArmJointsGoal>();
    goal->arm_name(arm_name);
    const py::object joints = _joints_position[arm_name];
    // A dict subclass (OrderedDict) gives a view, in its own order: made a list.
    const py::list items(py::object(positions.attr("items")()));
    const long count = py::len(items);
    for (long i = 0; i < count; ++i) {
        const py::object key = items[i][0];
        const py::object value = items[i][1];
        // Only str keys pass; bytes or numbers throw before anything is sent.
        if (!PyUnicode_Check(key.ptr())) {
            throw ToviArmsJointsPosition("ERROR: Keys of 'positions' dictionary must be strings");
        }
        py::extract<double> as_double(value);
        if (!as_double.check()) throw ToviArmsJointsPosition("ERROR: Positions must be floats");
        const std::string joint = py::extract<std::string>(key);
        // Checks run item by item in the dict's order, and any failure throws with no goal
        // published.
        if (!joints.contains(key)) {
            throw ToviArmsNotValidArmName(
                (boost::format("Joint '%1%' not recognized for arm '%2%'.") % joint % arm_name)
                    .str());
        }
        const double v = as_double();
        const JointInfo info = joint_info(arm_name, joint);
        // Limits apply to the value as passed; a NaN passes both tests.
        if (v > info.max || v < info.min) {
            throw ToviArmsOutOfRange(
                (boost::format("Joint '%1%' position out of range.") % joint).str());
        }
        goal->joints_names().push_back(joint);
        // For example, with degrees true, a revolute joint and the value 90, the 90 is checked
        // against the limits and about 1.5708 is sent; a non-revolute joint is sent as given.
        goal->joints_goals().push_back(degrees && info.is_revolute ? ToviUtils::deg2rad(v) : v);
    }
    // An empty positions dict still sends a goal that names the arm and lists no joints.
    send_unlocked(_dds_pub_arm_joints_goal, goal);
}

void ArmsController::set_pose(const std::string& arm_name, const py::tuple& position,
                              const py::tuple& orientation, bool degrees,
                              const py::object& callback) {
    update_joints_position_dict();
    require_known_arm(arm_name);
    store_goal_callback(_pose_planner, callback);
    if (py::len(position) != 3 || py::len(orientation) != 3) {
        throw ToviArmsInvalidPose("'position' and 'orientation' tuples must have 3 elements.");
    }
    double p[3];
    double o[3];
    for (int i = 0; i < 3; ++i) {
        py::extract<double> pi(position[i]);
        py::extract<double> oi(orientation[i]);
        if (!pi.check() || !oi.check()) {
            throw ToviArmsInvalidPose("'position' and 'orientation' must only include floats.");
        }
        p[i] = pi();
        // Only orientation is converted: with degrees true, (0, 0, 180) becomes (0, 0, about
        // 3.1416), while position stays as given.
        o[i] = degrees ? ToviUtils::deg2rad(oi()) : oi();
    }
    auto goal = boost::make_shared<ArmPoseGoal>();
    goal->arm_name(arm_name);
    goal->position().x(p[0]);
    goal->position().y(p[1]);
    goal->position().z(p[2]);
    goal->orientation().x(o[0]);
    goal->orientation().y(o[1]);
    goal->orientation().z(o[2]);
    send_unlocked(_dds_pub_arm_pose_goal, goal);
}

void ArmsController::cancel_movement() {
    // The cancel sample names no arm, and it goes out on a DEFAULT publisher rather than a
    // WAIT_ACK one.
    send_unlocked(_dds_pub_arm_cancel, boost::make_shared<ArmCancel>());
}

template <class T>
uint8_t ArmsController::status_of(const Planner<T>& planner) {
    const auto sample = planner.status.get();
    // A planner with no status sample yet counts as successful.
    return sample ? sample->status() : kSuccess;
}

bool ArmsController::is_moving() {
    ensure_owned_by_this_process();
    return status_of(_joints_planner) == kMoving || status_of(_pose_planner) == kMoving;
}

bool ArmsController::was_successful() {
    ensure_owned_by_this_process();
    // Returns true when either planner reports success; before any status arrives both count as
    // success, so a controller that never moved returns true.
    return status_of(_joints_planner) == kSuccess || status_of(_pose_planner) == kSuccess;
}

template <class T>
void ArmsController::check_goal(Planner<T>& planner) {
    planner.goal.check([](const boost::shared_ptr<T>& sample) {
        // No sample or a moving arm maps to -1, success maps to 1 and any other status maps to 0,
        // for goal.check to act on.
        if (!sample || sample->status() == kMoving) return -1;
        return sample->status() == kSuccess ? 1 : 0;
    });
}

// Runs from check_listeners after the slow listeners, so goal callbacks fire in the same poll.
void ArmsController::check_listeners_internal() {
    check_goal(_joints_planner);
    check_goal(_pose_planner);
}
