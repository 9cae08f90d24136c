// The mobile base's velocity commands. A command drives the base at its
// velocities for its `time` in seconds of simulated time, then stops it; a
// command with no time or no velocity stops it at once. The latest command
// wins: a velocity command ends a navigation goal, and a navigation goal or a
// new command ends the one before.
#include "module.hpp"

#include "../names.hpp"
#include "sample_json_gen.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace robot_bridge_sim {

namespace {

// The base moves by steps of at most this much, so that the lidar and the
// cameras see it on its way; the last step ends exactly at the command's end.
constexpr SimDuration kStep = std::chrono::milliseconds(20);
// Longer commands are cut to this (the pose moves by nanoseconds of simulated time).
constexpr double kMaxSeconds = 24 * 3600.0;

std::string vector_text(const Vector3& v) {
    char buf[128];
    std::snprintf(buf, sizeof(buf), "(%g, %g, %g)", v.x(), v.y(), v.z());
    return buf;
}

double seconds(SimDuration d) {
    return std::chrono::duration<double>(d).count();
}

class MotionModule : public RobotModule {
  public:
    MotionModule() : RobotModule("motion") {}

    void start(ModuleContext& ctx) override {
        _ctx = &ctx;
        _cmd_vel = ctx.reader<TwistPubSubType>(names::kCmdVelTopic, [this](const Twist& t) {
            _ctx->receive([this, &t] { record(t); }, [this, t] { on_command(t); });
        });
    }

  protected:
    Json own_status() const override {
        Json command = nullptr;
        if (_step) {
            command = {{"remaining_ms", seconds(_remaining) * 1000},
                       {"driving", _ctx->robot.drives_base(_command)}};
        }
        return {{"command", command}};
    }

  private:
    // Fast DDS thread.
    void record(const Twist& t) {
        Json sample;
        to_json(sample, t);
        char time[64];
        std::snprintf(time, sizeof(time), "%g", t.time());
        _ctx->events.record("cmd_vel", names::kCmdVelTopic,
                            {{"topic", names::kCmdVelTopic}, {"sample", sample}},
                            "linear " + vector_text(t.linear()) + " angular " +
                                vector_text(t.angular()) + " time " + time);
    }

    void on_command(const Twist& t) {
        const BaseVelocity v{t.linear().x(), t.linear().y(), t.angular().z()};
        const bool finite = std::isfinite(v.linear_x) && std::isfinite(v.linear_y) &&
                            std::isfinite(v.angular_z) && std::isfinite(t.time());
        const bool moves =
            finite && t.time() > 0 && (v.linear_x != 0 || v.linear_y != 0 || v.angular_z != 0);
        const bool was_driving = _step.has_value();
        cancel_step();
        _command = _ctx->robot.take_base(moves ? v : BaseVelocity{});
        if (!moves) {
            if (!finite) {
                stopped("not finite");
            } else if (was_driving) {
                stopped("stop");
            }
            return;
        }
        _remaining = std::chrono::duration_cast<SimDuration>(
            std::chrono::duration<double>(std::min(t.time(), kMaxSeconds)));
        schedule_step();
    }

    void schedule_step() {
        const SimDuration dt = std::min(_remaining, kStep);
        _step = _ctx->scheduler.after(dt, [this, dt] { step(dt); });
    }

    void step(SimDuration dt) {
        _step.reset();
        if (!_ctx->robot.drives_base(_command)) {
            stopped("superseded");
            return;
        }
        if (!_ctx->robot.advance_base(seconds(dt))) {
            stopped("blocked");
            return;
        }
        _remaining -= dt;
        if (_remaining > SimDuration::zero()) {
            schedule_step();
            return;
        }
        _ctx->robot.stop_base(_command);
        stopped("done");
    }

    void cancel_step() {
        if (_step) _ctx->scheduler.cancel(*_step);
        _step.reset();
    }

    // Why the base no longer follows a velocity command, and where it is.
    void stopped(const char* why) {
        const Pose p = _ctx->robot.with([](const RobotState& s) { return s.pose; });
        char text[160];
        std::snprintf(text, sizeof(text), "base %s at x %.3f y %.3f theta %.3f", why, p.x, p.y,
                      p.theta);
        _ctx->events.emit("motion",
                          {{"base", why}, {"pose", {{"x", p.x}, {"y", p.y}, {"theta", p.theta}}}},
                          text);
    }

    ModuleContext* _ctx = nullptr;
    std::unique_ptr<CheckedReader<TwistPubSubType>> _cmd_vel;
    uint64_t _command = 0;
    SimDuration _remaining{0};
    std::optional<Scheduler::Id> _step;  // the next move, while a command drives the base
};

}  // namespace

std::unique_ptr<RobotModule> make_motion_module(const Json&) {
    return std::make_unique<MotionModule>();
}

}  // namespace robot_bridge_sim
