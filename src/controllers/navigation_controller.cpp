#include "controllers/navigation_controller.hpp"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <exception>

#include "dds_names/dds_names.hpp"
#include "dds_participant.hpp"
#include "exceptions/tovi_exception.hpp"
#include "logger/logger.hpp"
#include "utils.hpp"

namespace {

std::string endpoint_error(const char* kind, const std::string& topic) {
    return (boost::format("Could not create '%1%' DDS %2%") % topic % kind).str();
}

}  // namespace

NavigationController::NavigationController(std::string app_id,
                                           ddsinterface::DDSParticipantPtr dds_participant,
                                           bool comm_server_mode, const json& extra_info)
    : BaseController(std::move(app_id), std::move(dds_participant), comm_server_mode, extra_info),
      _dds_pub_nav_goal(nullptr),
      _dds_sub_nav_status(nullptr),
      _status_slot(_status_mutex),
      _goal(_status_slot) {
    _dds_pub_nav_goal = open_outbound<NavigationGoalPubSubType>(
        DDS_NAVIGATION_GOAL_TOPIC, ddsinterface::config_publisher::WAIT_ACK);
    if (!_dds_pub_nav_goal) {
        throw ToviMotionException(endpoint_error("publisher", DDS_NAVIGATION_GOAL_TOPIC));
    }
    _dds_sub_nav_status = open_inbound<NavigationStatusPubSubType>(
        DDS_NAVIGATION_STATUS_TOPIC, ddsinterface::config_subscriber::DEFAULT, _status_slot);
    if (!_dds_sub_nav_status) {
        // Left registered, the publisher would make every later enabling on
        // this participant fail.
        release_endpoints();
        throw ToviMotionException(endpoint_error("subscriber", DDS_NAVIGATION_STATUS_TOPIC));
    }
}

NavigationController::~NavigationController() {
    // Deleting endpoints waits for the Fast DDS threads, which never need Python.
    ToviUtils::detail::ScopedGilRelease unlocked;
    release_endpoints();
}

void NavigationController::release_endpoints() {
    // In a forked child the endpoints' threads stayed in the parent.
    if (!owned_by_this_process()) return;
    {
        // A send in progress ends first; a later one finds no publisher.
        std::lock_guard<std::mutex> lock(_publish_mutex);
        _dds_pub_nav_goal = nullptr;
    }
    _dds_sub_nav_status = nullptr;
    BaseController::release_endpoints();
}

int NavigationController::status() {
    ensure_owned_by_this_process();
    return status_of(_status_slot.get());
}

void NavigationController::publish_goal_locked(bool cancel, double x, double y, double angle) {
    // Shut down (interpreter exit): nothing to send through.
    if (!participant() || !_dds_pub_nav_goal) return;
    auto goal = boost::make_shared<NavigationGoal>();
    goal->cancel(cancel);
    goal->x(ToviUtils::to_float(x));
    goal->y(ToviUtils::to_float(y));
    goal->angle(ToviUtils::to_float(angle));
    _dds_pub_nav_goal->publish(goal);
}

void NavigationController::navigate_to_coordinate(double x, double y, double angle, bool degrees,
                                                  boost::python::object callback) {
    ensure_owned_by_this_process();
    // Checked before any lock is taken: the check runs Python code, which may
    // switch threads or ask this controller for its status. A goal in
    // progress is still reported first.
    PythonCallbackPtr checked;
    std::exception_ptr refused;
    if (!callback.is_none()) {
        try {
            checked = boost::make_shared<PythonCallback>(callback, 1);
        } catch (const ToviInvalidCallback&) {
            refused = std::current_exception();
        }
    }
    const double goal_angle = degrees ? ToviUtils::deg2rad(angle) : angle;
    PythonCallbackPtr replaced;  // released with the interpreter lock back
    bool in_progress = false;
    {
        // The acknowledgement wait can take up to a second.
        ToviUtils::detail::ScopedGilRelease unlocked;
        std::lock_guard<std::mutex> sending(_publish_mutex);
        bool send = false;
        {
            boost::mutex::scoped_lock lock(_status_mutex);
            in_progress = status_of(_status_slot.get_locked()) == navigating;
            send = !in_progress && !refused;
            if (send) {
                if (checked) replaced = _goal.replace_locked(checked);
                // Statuses that arrive during the publish come after the goal.
                _status_slot.hold_locked();
            }
        }
        if (send) {
            const struct Release {
                inbound::HoldableLatest<NavigationStatus>& slot;
                ~Release() { slot.release(); }
            } release{_status_slot};
            publish_goal_locked(false, x, y, goal_angle);
        }
    }
    if (in_progress) {
        throw ToviNavigationInProgress("Can not set a new goal when navigation in progress");
    }
    if (refused) std::rethrow_exception(refused);
}

void NavigationController::cancel_goal() {
    ensure_owned_by_this_process();
    if (status() != navigating) {
        throw ToviNavigationNotInProgress(
            "Can not cancel the goal because not navigation in progress");
    }
    {
        ToviUtils::detail::ScopedGilRelease unlocked;
        std::lock_guard<std::mutex> sending(_publish_mutex);
        publish_goal_locked(true, 0.0, 0.0, 0.0);
    }
    if (wait_rounds([this] { return status() != navigating; })) return;
    throw ToviArmsNoJointData("Timeout. No joint data received.");
}

bool NavigationController::is_navigating() {
    return status() == navigating;
}

bool NavigationController::was_successful() {
    return status() == success;
}

void NavigationController::check_listeners_internal() {
    _goal.check([](const boost::shared_ptr<NavigationStatus>& sample) {
        const int status = status_of(sample);
        return status == navigating ? -1 : status == success ? 1 : 0;
    });
}

void NavigationController::finish() {
    // A forked child has no goal of its own to cancel.
    if (!owned_by_this_process() || !is_navigating()) return;
    try {
        cancel_goal();
    } catch (const ToviArmsNoJointData&) {
        // The shut-down goes on: the robot was asked to stop, it did not say it did.
        TOVI_LOG(warning, "ToviLib") << "Navigation goal not cancelled at shut-down: "
                                        "the robot still reports navigating";
    }
}
