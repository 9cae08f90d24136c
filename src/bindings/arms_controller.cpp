/*
 * Exposes ArmsController to Python through controller_class, so the class also carries the two
 * listener polls and cannot be built from Python. Each overload set lets Python leave out trailing
 * arguments, which then take the defaults named by arg().
 */
#include "controllers/arms_controller.hpp"

#include "bindings.hpp"

namespace {

// The two counts are the method's required and total arguments: get_joints_position takes 0 to 1,
// set_joints_position 2 to 4 and set_pose 3 to 5.
BOOST_PYTHON_MEMBER_FUNCTION_OVERLOADS(ArmsController_get_joints_position, get_joints_position, 0,
                                       1)
BOOST_PYTHON_MEMBER_FUNCTION_OVERLOADS(ArmsController_set_joints_position, set_joints_position, 2,
                                       4)
BOOST_PYTHON_MEMBER_FUNCTION_OVERLOADS(ArmsController_set_pose, set_pose, 3, 5)

}  // namespace

void bind_arms_controller() {
    using namespace boost::python;
    // This is Python None, the callback default; given None, the controller keeps whatever
    // callback it already stored.
    const object none;
    controller_class<ArmsController>("ArmsController")
        .def("get_joints_position", &ArmsController::get_joints_position,
             ArmsController_get_joints_position((arg("degrees") = false), kDoc))
        .def("get_arms_list", &ArmsController::get_arms_list, kDoc)
        .def("get_joints_list", &ArmsController::get_joints_list, (arg("arm")), kDoc)
        .def("set_joints_position", &ArmsController::set_joints_position,
             ArmsController_set_joints_position(
                 (arg("arm"), arg("positions"), arg("degrees") = false, arg("callback") = none),
                 kDoc))
        .def("set_pose", &ArmsController::set_pose,
             ArmsController_set_pose((arg("arm"), arg("position"), arg("orientation"),
                                      arg("degrees") = false, arg("callback") = none),
                                     kDoc))
        .def("cancel_movement", &ArmsController::cancel_movement, kDoc)
        .def("is_moving", &ArmsController::is_moving, kDoc)
        .def("was_successful", &ArmsController::was_successful, kDoc);
}
