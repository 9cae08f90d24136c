/*
 * Maps a controller kind name to the constructor of its class and returns the built controller
 * both as a base pointer and as its Python object. A kind is buildable only when it appears in
 * available_controllers and also has a row in kRows.
 */
#include "controllers/controller_factory.hpp"

#include <boost/python.hpp>

#include <algorithm>

#include "controllers/arms_controller.hpp"
#include "controllers/cameras_controller.hpp"
#include "controllers/communication_controller.hpp"
#include "controllers/interactions_controller.hpp"
#include "controllers/lidar_controller.hpp"
#include "controllers/motion_controller.hpp"
#include "controllers/navigation_controller.hpp"
#include "controllers/sensors_controller.hpp"
#include "tovi_constants.hpp"

namespace controller_factory {

namespace {

// Every builder fills both outputs from the same new controller.
typedef void (*Builder)(const ControllerArgs&, BaseControllerPtr&, boost::python::object&);

template <class Controller>
void build_as(const ControllerArgs& args, BaseControllerPtr& controller,
              boost::python::object& ret_obj) {
    boost::shared_ptr<Controller> built(
        new Controller(args.app_id, args.participant, args.comm_server_mode, args.extra_info));
    // Converted through the controller's own class, which its bind function registers.
    boost::python::object object(built);
    // The outputs are assigned only after the conversion succeeds, so a failure leaves them
    // untouched.
    controller = built;
    ret_obj = object;
}

struct Row {
    const char* kind;
    Builder build;
};

// One row per name of available_controllers.
const Row kRows[] = {
    {"motion", &build_as<MotionController>},
    {"lidar", &build_as<LidarController>},
    {"sensors", &build_as<SensorsController>},
    {"navigation", &build_as<NavigationController>},
    {"interactions", &build_as<InteractionsController>},
    {"cameras", &build_as<CamerasController>},
    {"arms", &build_as<ArmsController>},
    {"communication", &build_as<CommunicationController>},
};

const Row* find_row(const std::string& kind) {
    // A name with a row that is missing from available_controllers still counts as unknown.
    if (std::find(available_controllers.begin(), available_controllers.end(), kind) ==
        available_controllers.end()) {
        return nullptr;
    }
    for (const Row& row : kRows) {
        if (kind == row.kind) return &row;
    }
    return nullptr;
}

}  // namespace

bool can_build(const std::string& kind) {
    return find_row(kind) != nullptr;
}

bool build(const std::string& kind, const ControllerArgs& args, BaseControllerPtr& controller,
           boost::python::object& ret_obj) {
    const Row* row = find_row(kind);
    // An unknown kind returns false and leaves both outputs unchanged.
    if (!row) return false;
    row->build(args, controller, ret_obj);
    return true;
}

}  // namespace controller_factory
