// Calls a Python callable with each new frame of one camera, in the form that
// take_snapshot gives; a poll that finds several frames delivers the latest.
#pragma once

#include <boost/python/object_fwd.hpp>

#include <string>

#include "listeners/base_listener.hpp"

class CamerasController;

class CameraFrameListener : public BaseListener {
  public:
    CameraFrameListener(CamerasController* ctrl_ptr, const boost::python::object& callback,
                        std::string camera_name, bool compressed);

    void check() override;

  private:
    CamerasController* _ctrl_ptr;
    std::string _camera_name;
    bool _compressed;
};
