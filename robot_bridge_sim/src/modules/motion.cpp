// The mobile base's velocity commands: taken and printed. (A base that moves
// by them comes with the navigation module.)
#include "module.hpp"

#include "../names.hpp"
#include "../readers.hpp"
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
        _cmd_vel = open_reader<TwistPubSubType>(
            ctx.participant, names::kCmdVelTopic, ddsinterface::config_subscriber::DEFAULT,
            [&events](const Twist& t) {
                Json sample;
                to_json(sample, t);
                char time[64];
                std::snprintf(time, sizeof(time), "%g", t.time());
                events.record("cmd_vel", names::kCmdVelTopic,
                              {{"topic", names::kCmdVelTopic}, {"sample", sample}},
                              "linear " + vector_text(t.linear()) + " angular " +
                                  vector_text(t.angular()) + " time " + time);
            });
        if (!_cmd_vel) throw std::runtime_error(std::string("cannot read ") + names::kCmdVelTopic);
    }

  private:
    Reader<TwistPubSubType> _cmd_vel;
};

}  // namespace

std::unique_ptr<RobotModule> make_motion_module(const Json&) {
    return std::make_unique<MotionModule>();
}

}  // namespace robot_bridge_sim
