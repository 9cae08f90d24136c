// The Python module tovi. Its initialisation is one table: each row brings one
// name (or group of names) into being, in this order, so that every exception
// type exists before any operation that can raise it is bound.
#include <boost/python.hpp>

#include "controllers/motion_controller.hpp"
#include "exceptions/exception_translation.hpp"
#include "logger/logger.hpp"
#include "tovi_app.hpp"
#include "tovi_constants.hpp"

namespace {

const char* const kDoc = "returnsame's docstring";

BOOST_PYTHON_MEMBER_FUNCTION_OVERLOADS(MotionController_set_velocities, set_velocities, 3, 4)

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

}  // namespace

BOOST_PYTHON_MODULE(tovi) {
    using namespace boost::python;

    // 1: a no-op when the interpreter already runs, as it does for an import.
    Py_Initialize();

    // 2
    scope().attr("__version__") = TOVI_VERSION;

    // 3
    def("_init_logger", &ToviLogging::init);

    // 4
    def("_log", &ToviLogging::log,
        (arg("severity"), arg("channel"), arg("msg"), arg("plain_cout") = false), kDoc);

    // 5: ToviException and its 43 members, each with its translator.
    register_exception_types();

    // 6, and the hooks that shut every handle and controller down before the
    // interpreter finalises (DDS threads must not outlive it) and let a forked
    // child forget those of its parent.
    class_<ToviApp, boost::noncopyable>("ToviApp", no_init)
        .def("_enable_controller", &ToviApp::enable_controller)
        .def("_check_bridge_connection", &ToviApp::check_bridge_connection);
    import("atexit").attr("register")(make_function(&ToviApp::shutdown_all));
    dict fork_hooks;
    fork_hooks["after_in_child"] = make_function(&ToviApp::after_fork_in_child);
    import("os").attr("register_at_fork")(*tuple(), **fork_hooks);

    // 7
    def("_register_app", &register_app,
        (arg("app_id"), arg("dev_mode") = false, arg("domain_id") = 0u, arg("log_to_file") = false,
         arg("log_folder") = ""),
        kDoc, return_value_policy<manage_new_object>());

    // 8
    def("_register_comm_server_mode", &register_comm_server_mode,
        (arg("dev_mode") = false, arg("domain_id") = 0u), kDoc,
        return_value_policy<manage_new_object>());

    // 9
    def("_deregister_comm_server_mode", &deregister_comm_server_mode, (arg("handler")), kDoc);

    // 10
    controller_class<MotionController>("MotionController")
        .def("set_velocities", &MotionController::set_velocities,
             MotionController_set_velocities(
                 (arg("x") = 0.0, arg("y") = 0.0, arg("w") = 0.0, arg("time") = 0.0), kDoc))
        .def("stop_motion", &MotionController::stop_motion, kDoc);
}
