/*
 * Exposes InteractionsController to Python with its one method, led_interaction, whose group, id
 * and duration are all required.
 */
#include "controllers/interactions_controller.hpp"

#include "bindings.hpp"

void bind_interactions_controller() {
    using namespace boost::python;
    controller_class<InteractionsController>("InteractionsController")
        .def("led_interaction", &InteractionsController::led_interaction,
             (arg("group"), arg("id"), arg("duration")), kDoc);
}
