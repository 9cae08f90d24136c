// The LED interactions: for now the groups that the enabling reply carries.
#include "module.hpp"

namespace robot_bridge_sim {

namespace {

class InteractionsModule : public RobotModule {
  public:
    explicit InteractionsModule(const Json& leds) : RobotModule("interactions"), _leds(leds) {
        if (!_leds.is_object()) throw ConfigError("'robot.leds' must be an object of LED groups");
        for (const auto& [group, g] : _leds.items()) {
            // Interaction ids travel as one octet.
            if (!g.is_object() || !g.contains("num_interactions") ||
                !g["num_interactions"].is_number_unsigned() ||
                g["num_interactions"].get<uint64_t>() > 256) {
                throw ConfigError("'robot.leds." + group +
                                  "' must be an object with 'num_interactions' from 0 to 256");
            }
        }
    }

    Json document() const override { return {{"leds", _leds}}; }

  private:
    const Json _leds;
};

}  // namespace

std::unique_ptr<RobotModule> make_interactions_module(const Json& robot) {
    return std::make_unique<InteractionsModule>(robot.at("leds"));
}

}  // namespace robot_bridge_sim
