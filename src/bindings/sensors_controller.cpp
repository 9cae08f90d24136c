/*
 * Exposes SensorsController to Python: it can read one sensor by path or all of them, and it
 * creates named threshold and boolean listeners over sensors_paths. delete_listener is bound from
 * BaseController and removes a listener of either kind by name.
 */
#include "controllers/sensors_controller.hpp"

#include "bindings.hpp"

namespace {

// The overload sets bear the lidar controller's name, as the module's table has them.
BOOST_PYTHON_MEMBER_FUNCTION_OVERLOADS(LidarController_create_threshold_listener,
                                       create_threshold_listener, 3, 7)
BOOST_PYTHON_MEMBER_FUNCTION_OVERLOADS(LidarController_create_boolean_listener,
                                       create_boolean_listener, 3, 4)

}  // namespace

// Threshold listeners take three required arguments and four with defaults: DBL_MIN and DBL_MAX as
// bounds, inside_range true and abs_val false. Boolean listeners have one optional argument,
// logic_state, which is true by default.
void bind_sensors_controller() {
    using namespace boost::python;
    controller_class<SensorsController>("SensorsController")
        .def("get_all_sensors_values", &SensorsController::get_all_sensors_values, kDoc)
        .def("get_sensor_value", &SensorsController::get_sensor_value, (arg("sensor_path")), kDoc)
        .def("create_threshold_listener", &SensorsController::create_threshold_listener,
             LidarController_create_threshold_listener(
                 (arg("listener_name"), arg("callback"), arg("sensors_paths"),
                  arg("lower_bound") = DBL_MIN, arg("higher_bound") = DBL_MAX,
                  arg("inside_range") = true, arg("abs_val") = false),
                 kDoc))
        .def("create_boolean_listener", &SensorsController::create_boolean_listener,
             LidarController_create_boolean_listener(
                 (arg("listener_name"), arg("callback"), arg("sensors_paths"),
                  arg("logic_state") = true),
                 kDoc))
        .def("delete_listener", &BaseController::delete_listener, (arg("listener_name")), kDoc);
}
