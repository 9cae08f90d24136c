// The arms: for now the joints description that the enabling reply carries.
#include "module.hpp"

namespace robot_bridge_sim {

namespace {

class ArmsModule : public RobotModule {
  public:
    explicit ArmsModule(const Json& arms) : RobotModule("arms"), _arms(arms) {
        if (!_arms.is_object()) throw ConfigError("'robot.arms' must be an object of arms");
        for (const auto& [arm, joints] : _arms.items()) {
            const std::string where = "'robot.arms." + arm;
            if (!joints.is_object()) throw ConfigError(where + "' must be an object of joints");
            for (const auto& [joint, j] : joints.items()) {
                const std::string w = where + "." + joint;
                if (!j.is_object() || !j.contains("min") || !j.contains("max")) {
                    throw ConfigError(w + "' must be an object with 'min' and 'max'");
                }
                if (!j["min"].is_number() || !j["max"].is_number()) {
                    throw ConfigError(w + ".min' and '.max' must be numbers");
                }
                if (j.contains("type") && !j["type"].is_string()) {
                    throw ConfigError(w + ".type' must be a string");
                }
            }
        }
    }

    Json document() const override { return {{"joints_info", _arms}}; }

  private:
    const Json _arms;
};

}  // namespace

std::unique_ptr<RobotModule> make_arms_module(const Json& robot) {
    return std::make_unique<ArmsModule>(robot.at("arms"));
}

}  // namespace robot_bridge_sim
