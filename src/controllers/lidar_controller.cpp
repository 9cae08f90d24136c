/*
 * Subscribes to the lidar scan topic and, once a first scan has arrived, answers with the latest
 * scan's ranges and angle info, or tells whether any beam in an angle window reads a distance
 * strictly inside a range. The first scan's angle_min, angle_max and increment are stored once and
 * used to map angles to beam indices in every later check. User arguments go through
 * check_arguments, which turns degrees into radians in place. Obstacle listeners keep these radian
 * values and call check_obstacle_ on each poll, so they always test the newest scan.
 */
#include "controllers/lidar_controller.hpp"

#include <boost/make_shared.hpp>

#include <cmath>

#include "dds_names/dds_names.hpp"
#include "exceptions/tovi_exception.hpp"
#include "utils.hpp"

namespace py = boost::python;

LidarController::LidarController(std::string app_id,
                                 ddsinterface::DDSParticipantPtr dds_participant,
                                 bool comm_server_mode, const json& extra_info)
    : BaseController(std::move(app_id), std::move(dds_participant), comm_server_mode, extra_info),
      _laser_scan(_incoming_data_mutex),
      _lower_angle_laser(0.0),
      _higher_angle_laser(0.0),
      _angle_step(0.0) {
    // Runs for the first stored scan only, so the geometry stays fixed even if later scans report
    // other angles.
    _laser_scan.on_first([this](const LaserScan& first) {
        _lower_angle_laser = first.angle_min();
        _higher_angle_laser = first.angle_max();
        _angle_step = first.angle_increment();
    });
    if (!open_inbound<LaserScanPubSubType>(DDS_LIDAR_TOPIC,
                                           ddsinterface::config_subscriber::BIG_MSG, _laser_scan)) {
        throw ToviLidarException("Could not create Lidar DDS subscriber");
    }
    // Construction fails unless a scan arrives, so every getter below may assume _laser_scan holds
    // one.
    if (!wait_for_available_data()) {
        // Nothing may call into a controller that was never built, and a
        // later enabling must find the topic free.
        release_endpoints();
        throw ToviLidarException("Didn't received Laser data");
    }
}

// The subscriber is released before the members it stores into are destroyed after this body.
LidarController::~LidarController() {
    release_endpoints();
}

py::list LidarController::get_raw_data() {
    ensure_owned_by_this_process();
    const LaserScanPtr scan = _laser_scan.get();
    return ToviUtils::PythonUtils::std_vector_to_py_list(scan->ranges());
}

// Reads the latest scan's own angles, not the stored first-scan geometry that check_arguments and
// check_obstacle_ use.
py::dict LidarController::get_laser_info(bool degrees) {
    ensure_owned_by_this_process();
    const LaserScanPtr scan = _laser_scan.get();
    py::dict info;
    // The float is widened to double before any degree conversion.
    const auto value = [degrees](float v) {
        return degrees ? ToviUtils::rad2deg(static_cast<double>(v)) : static_cast<double>(v);
    };
    info["angle_increment"] = value(scan->angle_increment());
    info["angle_min"] = value(scan->angle_min());
    info["angle_max"] = value(scan->angle_max());
    return info;
}

void LidarController::check_arguments(double& lower_angle, double& higher_angle,
                                      double lower_distance, double higher_distance,
                                      bool degrees) const {
    ensure_owned_by_this_process();
    // Both distances left at their sentinel defaults would set no bound at all.
    if (lower_distance == kNoLowerDistance && higher_distance == kNoHigherDistance) {
        throw ToviInvalidNumericRange(
            "At least one of both 'lower_distance' or 'higher_distance' must be defined.");
    }
    if (lower_angle >= higher_angle) {
        throw ToviInvalidNumericRange("'higher_angle' must be higher than 'lower_angle'.");
    }
    // Equal distances are refused because the strict test in check_obstacle_ could never match.
    if (lower_distance >= higher_distance) {
        throw ToviInvalidNumericRange("'higher_distance' must be higher than 'lower_distance'.");
    }
    // The angles are passed by reference, so callers and listeners receive radians from here on.
    if (degrees) {
        lower_angle = ToviUtils::deg2rad(lower_angle);
        higher_angle = ToviUtils::deg2rad(higher_angle);
    }
    // Written once before construction ended: no lock needed. Written so that
    // a NaN angle (which passes every comparison above) is out of range too.
    if (!(lower_angle >= _lower_angle_laser) || !(higher_angle <= _higher_angle_laser)) {
        throw ToviInvalidNumericRange("Selected angles out of the Lidar range.");
    }
}

bool LidarController::check_obstacle(double lower_angle, double higher_angle, double lower_distance,
                                     double higher_distance, bool degrees) {
    // The arguments are copies, so the conversion to radians changes only these locals.
    check_arguments(lower_angle, higher_angle, lower_distance, higher_distance, degrees);
    return check_obstacle_(lower_angle, higher_angle, lower_distance, higher_distance);
}

// Worked example: with angle_min -1.0 and step 0.5, the window [-0.8, 0.3] gives first = ceil(0.4)
// = 1 and last = floor(2.6) = 2, so beams 1 and 2 are tested (angles -0.5 and 0.0).
bool LidarController::check_obstacle_(double lower_angle, double higher_angle,
                                      double lower_distance, double higher_distance) {
    // Beam i lies at angle_min + i * angle_increment of the first scan.
    const double first = std::ceil((lower_angle - _lower_angle_laser) / _angle_step);
    const double last = std::floor((higher_angle - _lower_angle_laser) / _angle_step);
    // A stored scan is never written again: its handle is enough.
    const LaserScanPtr scan = _laser_scan.get();
    const std::vector<float>& ranges = scan->ranges();
    // A step of zero, a non-finite one or NaN angles locate no beam; a window
    // past the latest scan's ranges tests the beams that scan has.
    if (!(_angle_step > 0.0) || !std::isfinite(_angle_step) || std::isnan(first) ||
        std::isnan(last) || ranges.empty()) {
        return false;
    }
    const double from = std::max(first, 0.0);
    // The subtraction cannot wrap, because empty ranges already returned above.
    const double to = std::min(last, static_cast<double>(ranges.size() - 1));
    if (from > to) return false;
    // Both ends are inclusive, and the first beam strictly between the two distances decides the
    // result.
    for (std::size_t i = static_cast<std::size_t>(from); i <= static_cast<std::size_t>(to); ++i) {
        const double r = ranges[i];
        if (lower_distance < r && r < higher_distance) return true;
    }
    return false;
}

void LidarController::create_obstacle_listener(std::string listener_name,
                                               const py::object& callback, double lower_angle,
                                               double higher_angle, double lower_distance,
                                               double higher_distance, bool degrees) {
    check_arguments(lower_angle, higher_angle, lower_distance, higher_distance, degrees);
    add_listener(std::move(listener_name),
                 boost::make_shared<LidarObstacleListener>(
                     this, callback, lower_angle, higher_angle, lower_distance, higher_distance));
}

// Keeps a raw controller pointer, and the angles it receives have already been converted to
// radians.
LidarObstacleListener::LidarObstacleListener(LidarController* ctrl_ptr, const py::object& callback,
                                             double lower_angle, double higher_angle,
                                             double lower_distance, double higher_distance)
    : ConditionListener(ctrl_ptr, callback),
      _lidar_ptr(ctrl_ptr),
      _lower_angle(lower_angle),
      _higher_angle(higher_angle),
      _lower_distance(lower_distance),
      _higher_distance(higher_distance) {}

// Skips argument checks, since they ran once at creation, and each poll reads the newest scan.
bool LidarObstacleListener::condition() {
    return _lidar_ptr->check_obstacle_(_lower_angle, _higher_angle, _lower_distance,
                                       _higher_distance);
}
