/*
 * Exposes CamerasController to Python with camera switches, snapshots, frame listeners and
 * streaming toggles, each taking the camera by name. Only take_snapshot and create_frame_listener
 * get an overload set, because compressed is their one optional argument and it defaults to false.
 */
#include "controllers/cameras_controller.hpp"

#include "bindings.hpp"

namespace {

// take_snapshot takes camera_name and may take compressed; create_frame_listener adds a callback
// before compressed, hence 2 to 3.
BOOST_PYTHON_MEMBER_FUNCTION_OVERLOADS(CamerasController_take_snapshot, take_snapshot, 1, 2)
BOOST_PYTHON_MEMBER_FUNCTION_OVERLOADS(CamerasController_create_frame_listener,
                                       create_frame_listener, 2, 3)

}  // namespace

void bind_cameras_controller() {
    using namespace boost::python;
    // The names given with arg() let Python pass each argument by keyword as well as by position.
    controller_class<CamerasController>("CamerasController")
        .def("get_available_cameras", &CamerasController::get_available_cameras, kDoc)
        .def("enable_camera", &CamerasController::enable_camera, (arg("camera_name")), kDoc)
        .def("disable_camera", &CamerasController::disable_camera, (arg("camera_name")), kDoc)
        .def("take_snapshot", &CamerasController::take_snapshot,
             CamerasController_take_snapshot((arg("camera_name"), arg("compressed") = false), kDoc))
        .def("create_frame_listener", &CamerasController::create_frame_listener,
             CamerasController_create_frame_listener(
                 (arg("camera_name"), arg("callback"), arg("compressed") = false), kDoc))
        .def("delete_frame_listener", &CamerasController::delete_frame_listener,
             (arg("camera_name")), kDoc)
        .def("enable_camera_streaming", &CamerasController::enable_camera_streaming,
             (arg("camera_name")), kDoc)
        .def("disable_camera_streaming", &CamerasController::disable_camera_streaming,
             (arg("camera_name")), kDoc);
}
