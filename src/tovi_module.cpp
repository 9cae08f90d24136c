// The Python module tovi. Its initialisation is one table: each row brings one
// name (or group of names) into being, in this order, so that every exception
// type exists before any operation that can raise it is bound.
#include <boost/python.hpp>

#include "bindings/bindings.hpp"
#include "exceptions/exception_translation.hpp"
#include "logger/logger.hpp"
#include "tovi_app.hpp"
#include "tovi_constants.hpp"

const char* const kDoc = "returnsame's docstring";

namespace {

void bind_version() {
    boost::python::scope().attr("__version__") = TOVI_VERSION;
}

void bind_logging() {
    using namespace boost::python;
    def("_init_logger", &ToviLogging::init);
    def("_log", &ToviLogging::log,
        (arg("severity"), arg("channel"), arg("msg"), arg("plain_cout") = false), kDoc);
}

// With the hooks that shut every handle and controller down before the
// interpreter finalises (DDS threads must not outlive it) and let a forked
// child forget those of its parent.
void bind_tovi_app() {
    using namespace boost::python;
    class_<ToviApp, boost::noncopyable>("ToviApp", no_init)
        .def("_enable_controller", &ToviApp::enable_controller)
        .def("_check_bridge_connection", &ToviApp::check_bridge_connection);
    import("atexit").attr("register")(make_function(&ToviApp::shutdown_all));
    dict fork_hooks;
    fork_hooks["after_in_child"] = make_function(&ToviApp::after_fork_in_child);
    import("os").attr("register_at_fork")(*tuple(), **fork_hooks);
}

void bind_registration() {
    using namespace boost::python;
    def("_register_app", &register_app,
        (arg("app_id"), arg("dev_mode") = false, arg("domain_id") = 0u, arg("log_to_file") = false,
         arg("log_folder") = ""),
        kDoc, return_value_policy<manage_new_object>());
    def("_register_comm_server_mode", &register_comm_server_mode,
        (arg("dev_mode") = false, arg("domain_id") = 0u), kDoc,
        return_value_policy<manage_new_object>());
    def("_deregister_comm_server_mode", &deregister_comm_server_mode, (arg("handler")), kDoc);
}

typedef void (*BindFunction)();

const BindFunction kBindingTable[] = {
    &bind_version,              // __version__
    &bind_logging,              // _init_logger, _log
    &register_exception_types,  // ToviException and its 43 members, each with its translator
    &bind_tovi_app,             // ToviApp
    &bind_registration,  // _register_app, _register_comm_server_mode, _deregister_comm_server_mode
    // The controller classes, in this order: MotionController, LidarController,
    // SensorsController, CamerasController, CommunicationController,
    // NavigationController, ArmsController, InteractionsController.
    &bind_motion_controller,
    &bind_lidar_controller,
    &bind_sensors_controller,
    &bind_cameras_controller,
    &bind_communication_controller,
    &bind_navigation_controller,
    &bind_arms_controller,
    &bind_interactions_controller,
};

}  // namespace

BOOST_PYTHON_MODULE(tovi) {
    // A no-op when the interpreter already runs, as it does for an import.
    Py_Initialize();
    for (BindFunction bind : kBindingTable) bind();
}
