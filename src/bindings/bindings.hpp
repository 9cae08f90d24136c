// The pieces of the module tovi's initialisation: one bind function per
// controller class, each in a file of its own, called from the module's table.
#pragma once

#include <boost/python.hpp>

// Carried by every bound function and method that has a doc.
extern const char* const kDoc;

// The shape every controller class shares: its shared handle converts to its own
// Python class, which Python cannot construct, and the two polls come first.
template <class Controller>
boost::python::class_<Controller, boost::noncopyable> controller_class(const char* name) {
    using namespace boost::python;
    register_ptr_to_python<boost::shared_ptr<Controller>>();
    return class_<Controller, boost::noncopyable>(name, no_init)
        .def("_check_listeners", &Controller::check_listeners)
        .def("_check_fast_listeners", &Controller::check_fast_listeners);
}

void bind_motion_controller();
void bind_lidar_controller();
void bind_sensors_controller();
void bind_navigation_controller();
void bind_interactions_controller();
void bind_cameras_controller();
void bind_arms_controller();
void bind_communication_controller();
