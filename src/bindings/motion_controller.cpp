/*
 * Exposes MotionController to Python: set_velocities, whose x, y, w and time each default to 0.0
 * when left out by keyword, and stop_motion, which takes no arguments.
 */
#include "controllers/motion_controller.hpp"

#include "bindings.hpp"

namespace {

BOOST_PYTHON_MEMBER_FUNCTION_OVERLOADS(MotionController_set_velocities, set_velocities, 3, 4)

}  // namespace

void bind_motion_controller() {
    using namespace boost::python;
    controller_class<MotionController>("MotionController")
        .def("set_velocities", &MotionController::set_velocities,
             MotionController_set_velocities(
                 (arg("x") = 0.0, arg("y") = 0.0, arg("w") = 0.0, arg("time") = 0.0), kDoc))
        .def("stop_motion", &MotionController::stop_motion, kDoc);
}
