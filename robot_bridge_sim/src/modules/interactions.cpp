// The LED interactions: the groups that the enabling reply carries, and each
// interaction printed as it is played, with its group and id.
#include "module.hpp"

#include "../names.hpp"
#include "sample_json_gen.hpp"

#include <cstdio>

namespace robot_bridge_sim {

namespace {

// Keeps the LED group table from the configuration, returns it unchanged in the enabling reply,
// and checks each InteractionLeds sample against that table to report whether it could be played.
class InteractionsModule : public RobotModule {
  public:
    // With num_interactions 256, every id from 0 to 255 passes the check in playable(); with 3,
    // only ids 0, 1 and 2 pass; with 0, no id passes.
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

    void start(ModuleContext& ctx) override {
        Events& events = ctx.events;
        // The reader is kept in _requests for the module's lifetime. The callback runs on a Fast
        // DDS thread and captures `this` and the Events object, so both must outlive the reader.
        _requests = ctx.reader<InteractionLedsPubSubType>(
            names::kInteractionsLedsTopic, [this, &events](const InteractionLeds& leds) {
                Json sample;
                to_json(sample, leds);
                const bool known = playable(leds);
                // snprintf cuts the text to fit 64 bytes; the longest suffix, " (no such
                // interaction)", still leaves room for the id and duration.
                char text[64];
                std::snprintf(text, sizeof(text), " id %u duration %g%s", unsigned(leds.id()),
                              leds.duration(), known ? "" : " (no such interaction)");
                events.record("led", names::kInteractionsLedsTopic,
                              {{"topic", names::kInteractionsLedsTopic},
                               {"sample", sample},
                               {"played", known}},
                              "group " + printable(leds.leds_group()) + text);
            });
    }

  private:
    // An unknown group name gives false, and so does an id at or above that group's count.
    bool playable(const InteractionLeds& leds) const {
        const auto group = _leds.find(leds.leds_group());
        return group != _leds.end() && leds.id() < (*group)["num_interactions"].get<uint64_t>();
    }

    const Json _leds;
    std::unique_ptr<CheckedReader<InteractionLedsPubSubType>> _requests;
};

}  // namespace

std::unique_ptr<RobotModule> make_interactions_module(const Json& robot) {
    return std::make_unique<InteractionsModule>(robot.at("leds"));
}

}  // namespace robot_bridge_sim
