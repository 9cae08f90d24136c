// The mobile base's navigation: goals drive the base over simulated time,
// straight to the goal's point while turning to its angle. The status
// (success 0, error 1, navigating 2) is published when it changes. A goal
// takes the base from a velocity command; a velocity command (a stop
// included) ends the goal in error, as a robot's manual override does.
#include "module.hpp"

#include "../control.hpp"
#include "../names.hpp"
#include "sample_json_gen.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace robot_bridge_sim {

namespace {

// The bytes published on the status topic. _status starts at kSuccess, so the first goal's
// kNavigating counts as a change and is published.
constexpr uint8_t kSuccess = 0, kError = 1, kNavigating = 2;
constexpr double kLinearSpeed = 0.5;   // m/s
constexpr double kAngularSpeed = 1.0;  // rad/s
constexpr auto kTick = std::chrono::milliseconds(50);
// This must equal kTick. Each firing of the kTick timer advances the pose by kTickSeconds, so if
// the two differ the base moves faster or slower than simulated time.
constexpr double kTickSeconds = 0.05;

// Only event text uses this. A byte outside 0 to 2, which nav_status can force, shows as "other".
const char* status_name(int status) {
    switch (status) {
        case kSuccess:
            return "success";
        case kError:
            return "error";
        case kNavigating:
            return "navigating";
        default:
            return "other";
    }
}

struct Target {
    double x, y, angle;
};

class NavigationModule : public RobotModule {
  public:
    NavigationModule() : RobotModule("navigation") {}

    // record receives the goal by reference and on_goal receives a copy of it.
    void start(ModuleContext& ctx) override {
        _ctx = &ctx;
        _status_writer =
            ctx.writer<NavigationStatusPubSubType>(names::kNavigationStatusTopic, status_qos());
        _goals = ctx.reader<NavigationGoalPubSubType>(
            names::kNavigationGoalTopic, [this, &ctx](const NavigationGoal& goal) {
                ctx.receive([this, &goal] { record(goal); }, [this, goal] { on_goal(goal); });
            });
    }

    std::vector<ModuleCommand> commands() override {
        return {{"nav_status", "nav_status BYTE", "publishes any navigation status byte at once",
                 [this](CommandLine& line, Json& result) {
                     // The integer check limits the value to 0 to 255, so the cast never
                     // truncates.
                     const auto status = static_cast<uint8_t>(line.integer("STATUS", 0, 255));
                     line.done();
                     // A forced status skips both the hold and the late-first delay. It also
                     // becomes _status, so a later set_status of the same value publishes nothing.
                     publish_status(status, "forced");
                     result = own_status();
                 }},
                {"nav_hold", "nav_hold on|off",
                 "on: the module publishes no status of its own until off",
                 [this](CommandLine& line, Json& result) {
                     const std::string mode = line.word("on|off");
                     line.done();
                     if (mode != "on" && mode != "off")
                         throw UsageError("nav_hold takes on or off");
                     // While held, set_status leaves _status untouched. After "off", the next
                     // change is compared against the last status published before the hold or
                     // forced during it.
                     _hold = mode == "on";
                     result = own_status();
                 }},
                {"nav_delay", "nav_delay MS",
                 "the first status of each goal, and those due after it, go MS ms late (0: off)",
                 [this](CommandLine& line, Json& result) {
                     const int64_t ms = line.integer("MS", 0, 60000);
                     line.done();
                     _late.set_delay(std::chrono::milliseconds(ms));
                     result = own_status();
                 }}};
    }

  protected:
    // "readers" is 0 until start opens the writer. "goal" stays null while no goal is active.
    Json own_status() const override {
        Json s = {{"status", _status},
                  {"held", _hold},
                  {"delay_ms", _late.delay_ms()},
                  {"goal", nullptr},
                  {"readers", _status_writer ? _status_writer->matched() : 0}};
        if (_target) s["goal"] = {{"x", _target->x}, {"y", _target->y}, {"angle", _target->angle}};
        return s;
    }

  private:
    static ddsplain::EndpointQos status_qos() {
        // Every status counts for the controllers: keep a burst, not only the last.
        ddsplain::EndpointQos q = robot_writer_qos();
        q.depth = 64;
        return q;
    }

    // Fast DDS thread.
    void record(const NavigationGoal& goal) {
        Json sample;
        to_json(sample, goal);
        char text[160];
        std::snprintf(text, sizeof(text), "%s x %g y %g angle %g",
                      goal.cancel() ? "cancel" : "goal", goal.x(), goal.y(), goal.angle());
        _ctx->events.record("nav_goal", names::kNavigationGoalTopic,
                            {{"topic", names::kNavigationGoalTopic}, {"sample", sample}}, text);
    }

    // A cancel only matters while a goal is active. It releases the base and ends the ticks in
    // stop, then publishes error.
    void on_goal(const NavigationGoal& goal) {
        if (goal.cancel()) {
            if (!_target) return;
            stop("cancelled");
            set_status(kError);
            return;
        }
        // A new goal replaces the current one without an error status. The tick keeps running, and
        // its status stays navigating, so nothing new is published.
        _target = Target{goal.x(), goal.y(), goal.angle()};
        // The base is claimed at zero velocity, and the returned id is kept. If a velocity command
        // later takes the base, drives_base(_command) turns false, and the next tick ends the goal
        // as superseded.
        _command = _ctx->robot.take_base({});
        // Ticks only while a goal drives the base.
        if (!_tick) _tick = _ctx->scheduler.every(kTick, [this] { tick(); });
        // LateFirstStatus gets the writer as a callback, so statuses it holds back go out later
        // marked "own".
        _late.goal_arrived(_ctx->scheduler,
                           [this](uint8_t status) { write_status(status, "own"); });
        set_status(kNavigating);
        const World& world = _ctx->robot.world();
        // Only the goal point is checked, not the way to it: an obstacle on the way shows up as a
        // failed advance_base. Controllers therefore see navigating first and error about one tick
        // later.
        if (!std::isfinite(goal.x()) || !std::isfinite(goal.y()) || !std::isfinite(goal.angle()) ||
            !world.free(goal.x(), goal.y())) {
            // Reported at the next tick, as a planner would after a look at its map.
            _unreachable = true;
        }
    }

    void tick() {
        if (_unreachable) {
            stop("unreachable");
            set_status(kError);
            return;
        }
        const Target t = *_target;
        if (!_ctx->robot.drives_base(_command)) {
            stop("superseded");
            set_status(kError);
            return;
        }
        // The distance, the turn and the new velocity are all computed from one pose, inside a
        // single with call.
        const bool arrived = _ctx->robot.with([&](RobotState& s) {
            const double dx = t.x - s.pose.x, dy = t.y - s.pose.y;
            const double dist = std::hypot(dx, dy);
            // remainder brings the turn into [-pi, pi], so the base turns the short way. From
            // theta 3.0 to angle -3.0 it turns about +0.28 rad, not -6.0.
            const double turn = std::remainder(t.angle - s.pose.theta, 2 * M_PI);
            // When one tick can cover what is left, the pose snaps exactly onto the goal, with the
            // angle normalised, and the velocity is zeroed.
            if (dist <= kLinearSpeed * kTickSeconds &&
                std::fabs(turn) <= kAngularSpeed * kTickSeconds) {
                s.pose = {t.x, t.y, std::remainder(t.angle, 2 * M_PI)};
                s.velocity = {};
                return true;
            }
            // The last stretch slows down: with 0.01 m left, the speed is 0.2 m/s, which covers it
            // in one tick.
            const double speed = std::min(kLinearSpeed, dist / kTickSeconds);
            const double vx = dist > 0 ? dx / dist * speed : 0,
                         vy = dist > 0 ? dy / dist * speed : 0;
            // The world-frame velocity is rotated by -theta into the base's frame. At theta pi/2,
            // a world velocity (0, 0.5) becomes 0.5 forward and 0 sideways.
            const double c = std::cos(s.pose.theta), sn = std::sin(s.pose.theta);
            // The angular speed would close the turn in one tick, capped at 1 rad/s. A turn of
            // 0.02 gives 0.4 rad/s.
            s.velocity = {vx * c + vy * sn, -vx * sn + vy * c,
                          std::clamp(turn / kTickSeconds, -kAngularSpeed, kAngularSpeed)};
            return false;
        });
        if (arrived) {
            // Arrival ends the goal without stop, so no "nav" event is emitted and stop_base is
            // not called. The velocity was already zeroed above.
            end_goal();
            set_status(kSuccess);
        } else if (!_ctx->robot.advance_base(kTickSeconds)) {
            stop("blocked");
            set_status(kError);
        }
    }

    // end_goal keeps _command. Only the target, the unreachable flag and the timer are cleared.
    void end_goal() {
        _target.reset();
        _unreachable = false;
        if (_tick) _ctx->scheduler.cancel(*_tick);
        _tick.reset();
    }

    void stop(const char* why) {
        _ctx->robot.stop_base(_command);
        end_goal();
        _ctx->events.emit("nav", {{"goal", why}}, std::string("goal ") + why);
    }

    // The module's own status: published when it changes, unless held.
    void set_status(uint8_t status) {
        if (_hold || status == _status) return;
        _status = status;
        // _status is updated first, so a repeat of this value is dropped even while
        // LateFirstStatus still holds it back.
        if (!_late.keep(status)) write_status(status, "own");
    }

    void publish_status(uint8_t status, const char* source) {
        _status = status;
        write_status(status, source);
    }

    // This never touches _status, so the delayed callback can write a status that is no longer
    // current.
    void write_status(uint8_t status, const char* source) {
        NavigationStatus sample;
        sample.status(status);
        _status_writer->write(sample);
        _ctx->events.emit(
            "nav_status", {{"status", status}, {"source", source}},
            std::string(status_name(status)) + " (" + std::to_string(status) + ", " + source + ")");
    }

    ModuleContext* _ctx = nullptr;
    std::unique_ptr<ddsplain::Writer<NavigationStatusPubSubType>> _status_writer;
    std::unique_ptr<CheckedReader<NavigationGoalPubSubType>> _goals;
    std::optional<Target> _target;
    uint64_t _command = 0;  // the base's command of the goal
    // Present only while a goal is active. It is created in on_goal and cleared by end_goal.
    std::optional<Scheduler::Id> _tick;
    bool _unreachable = false;
    bool _hold = false;
    LateFirstStatus _late;
    int _status = kSuccess;  // what the controllers were told last
};

}  // namespace

// The configuration argument is ignored.
std::unique_ptr<RobotModule> make_navigation_module(const Json&) {
    return std::make_unique<NavigationModule>();
}

}  // namespace robot_bridge_sim
