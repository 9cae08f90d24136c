// The mobile base's velocity commands: printed and kept as the base's
// commanded velocity in the robot model.
#include "module.hpp"

#include "../names.hpp"
#include "sample_json_gen.hpp"

#include <cstdio>

namespace robot_bridge_sim {

namespace {

std::string vector_text(const Vector3& v) {
    char buf[128];
    std::snprintf(buf, sizeof(buf), "(%g, %g, %g)", v.x(), v.y(), v.z());
    return buf;
}

class MotionModule : public RobotModule {
  public:
    MotionModule() : RobotModule("motion") {}

    void start(ModuleContext& ctx) override {
        Events& events = ctx.events;
        RobotModel& robot = ctx.robot;
        _cmd_vel =
            ctx.reader<TwistPubSubType>(names::kCmdVelTopic, [&events, &robot](const Twist& t) {
                robot.with([&](RobotState& s) {
                    s.velocity = {t.linear().x(), t.linear().y(), t.angular().z()};
                });
                Json sample;
                to_json(sample, t);
                char time[64];
                std::snprintf(time, sizeof(time), "%g", t.time());
                events.record("cmd_vel", names::kCmdVelTopic,
                              {{"topic", names::kCmdVelTopic}, {"sample", sample}},
                              "linear " + vector_text(t.linear()) + " angular " +
                                  vector_text(t.angular()) + " time " + time);
            });
    }

  private:
    std::unique_ptr<ddsplain::Reader<TwistPubSubType>> _cmd_vel;
};

}  // namespace

std::unique_ptr<RobotModule> make_motion_module(const Json&) {
    return std::make_unique<MotionModule>();
}

}  // namespace robot_bridge_sim
