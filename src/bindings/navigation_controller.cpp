/*
 * Exposes NavigationController to Python: a coordinate goal with an optional heading and
 * completion callback, cancel_goal for that goal, and the polls is_navigating and was_successful.
 */
#include "controllers/navigation_controller.hpp"

#include "bindings.hpp"

namespace {

// x and y are required; angle, degrees and callback may be left out, which gives 2 to 5 arguments.
BOOST_PYTHON_MEMBER_FUNCTION_OVERLOADS(NavigationController_navigate_to_coordinate,
                                       navigate_to_coordinate, 2, 5)

}  // namespace

void bind_navigation_controller() {
    using namespace boost::python;
    controller_class<NavigationController>("NavigationController")
        .def("navigate_to_coordinate", &NavigationController::navigate_to_coordinate,
             NavigationController_navigate_to_coordinate(
                 (arg("x"), arg("y"), arg("angle") = 0.0, arg("degrees") = false,
                  arg("callback") = object()),
                 kDoc))
        .def("cancel_goal", &NavigationController::cancel_goal, kDoc)
        .def("is_navigating", &NavigationController::is_navigating, kDoc)
        .def("was_successful", &NavigationController::was_successful, kDoc);
}
