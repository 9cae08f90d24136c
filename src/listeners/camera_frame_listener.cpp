/*
 * Polls one named camera through its controller and hands each new frame, raw or compressed as
 * chosen, to a one-parameter Python callable.
 */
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
    // Taken before the call: a callable that raises does not get it again.
    boost::python::object frame;
    // No new frame since the last take means no call on this poll.
    if (!_ctrl_ptr->take_new_snapshot(_camera_name, _compressed, frame)) return;
    _callback->call(frame);
}
