/*
 * Exposes CommunicationController to Python: messages and commands for the app, plus server_
 * methods that address another app by app_id. No argument has a default, so there is no overload
 * set and every listed argument must be passed.
 */
#include "controllers/communication_controller.hpp"

#include "bindings.hpp"

void bind_communication_controller() {
    using namespace boost::python;
    // Each method accepts its arguments by keyword or by position, in the order named.
    controller_class<CommunicationController>("CommunicationController")
        .def("send_msg", &CommunicationController::send_msg, (arg("data")), kDoc)
        .def("create_incoming_msg_listener", &CommunicationController::create_incoming_msg_listener,
             (arg("callback")), kDoc)
        .def("register_command", &CommunicationController::register_command,
             (arg("command"), arg("callback")), kDoc)
        .def("server_send_msg", &CommunicationController::server_send_msg,
             (arg("app_id"), arg("data")), kDoc)
        .def("server_create_incoming_msg_listener",
             &CommunicationController::server_create_incoming_msg_listener, (arg("callback")), kDoc)
        .def("server_command_request", &CommunicationController::server_command_request,
             (arg("app_id"), arg("command"), arg("data")), kDoc);
}
