/*
 * Exposes LidarController to Python: raw scans, laser info, one-off obstacle checks and named
 * obstacle listeners that delete_listener removes. Distance bounds default to the controller's
 * kNoLowerDistance and kNoHigherDistance constants, and angles are read as degrees only when
 * degrees is true.
 */
#include "controllers/lidar_controller.hpp"

#include "bindings.hpp"

namespace {

// check_obstacle needs the two angles and may take up to three more; create_obstacle_listener puts
// its name and callback in front of these, hence 4 to 7.
BOOST_PYTHON_MEMBER_FUNCTION_OVERLOADS(LidarController_check_obstacle, check_obstacle, 2, 5)
BOOST_PYTHON_MEMBER_FUNCTION_OVERLOADS(LidarController_create_obstacle_listener,
                                       create_obstacle_listener, 4, 7)

}  // namespace

void bind_lidar_controller() {
    using namespace boost::python;
    controller_class<LidarController>("LidarController")
        .def("get_raw_data", &LidarController::get_raw_data, kDoc)
        .def("get_laser_info", &LidarController::get_laser_info, (arg("degrees")), kDoc)
        .def("check_obstacle", &LidarController::check_obstacle,
             LidarController_check_obstacle(
                 (arg("lower_angle"), arg("higher_angle"),
                  arg("lower_distance") = LidarController::kNoLowerDistance,
                  arg("higher_distance") = LidarController::kNoHigherDistance,
                  arg("degrees") = false),
                 kDoc))
        .def("create_obstacle_listener", &LidarController::create_obstacle_listener,
             LidarController_create_obstacle_listener(
                 (arg("listener_name"), arg("callback"), arg("lower_angle"), arg("higher_angle"),
                  arg("lower_distance") = LidarController::kNoLowerDistance,
                  arg("higher_distance") = LidarController::kNoHigherDistance,
                  arg("degrees") = false),
                 kDoc))
        .def("delete_listener", &LidarController::delete_listener, (arg("listener_name")), kDoc);
}
