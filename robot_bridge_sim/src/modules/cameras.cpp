// The cameras: for now the camera names that the enabling reply carries.
#include "module.hpp"

namespace robot_bridge_sim {

namespace {

class CamerasModule : public RobotModule {
  public:
    explicit CamerasModule(const Json& cameras) : RobotModule("cameras"), _cameras(cameras) {
        if (!_cameras.is_array()) throw ConfigError("'robot.cameras' must be a list of names");
        for (const auto& name : _cameras) {
            if (!name.is_string()) throw ConfigError("'robot.cameras' must be a list of names");
        }
    }

    Json document() const override { return {{"available_cameras", _cameras}}; }

  private:
    const Json _cameras;
};

}  // namespace

std::unique_ptr<RobotModule> make_cameras_module(const Json& robot) {
    return std::make_unique<CamerasModule>(robot.at("cameras"));
}

}  // namespace robot_bridge_sim
