#include "listeners/camera_frame_listener.hpp"

#include <boost/python.hpp>

#include "controllers/cameras_controller.hpp"

CameraFrameListener::CameraFrameListener(CamerasController* ctrl_ptr,
                                         const boost::python::object& callback,
                                         std::string camera_name, bool compressed)
    : BaseListener(ctrl_ptr, callback, 1, true),
      _ctrl_ptr(ctrl_ptr),
      _camera_name(std::move(camera_name)),
      _compressed(compressed) {}

void CameraFrameListener::check() {
    if (!_ctrl_ptr->check_new_data(_camera_name)) return;
    // Taken before the call: a callable that raises does not get it again.
    const boost::python::object frame = _ctrl_ptr->take_snapshot(_camera_name, _compressed);
    _callback->call(frame);
}
