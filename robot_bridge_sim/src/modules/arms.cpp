// The arms: the joints, kinds and limits of the configuration, joint positions
// published at a steady rate of simulated time, joints that move toward their
// goal at the configured speed, a pose planner that reaches a pose goal after
// a fixed time, and cancellation of both. Each planner's status is published
// when it changes and at the end of every goal.
#include "module.hpp"

#include "../control.hpp"
#include "sample_json_gen.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace robot_bridge_sim {

namespace {

// Joint positions go out with the goal type ArmJointsGoal on their own topic, one sample per arm.
constexpr const char* kPositionsTopic = "ArmJointsPosition";
constexpr const char* kJointsGoalTopic = "ArmJointsGoal";
constexpr const char* kJointsStatusTopic = "ArmJointsStatus";
constexpr const char* kPoseGoalTopic = "ArmPoseGoal";
constexpr const char* kPoseStatusTopic = "ArmPoseStatus";
constexpr const char* kCancelTopic = "ArmCancel";

// Status bytes shared by both planners; kMoving is what makes a planner active.
constexpr uint8_t kSuccess = 0;
constexpr uint8_t kError = 1;
constexpr uint8_t kMoving = 2;

// Accepts integers or floats within [min, max]; the millisecond keys are then truncated by their
// casts, so 50.7 becomes 50 ms.
double number(const Json& robot, const char* key, double min, double max) {
    const Json& v = robot.at(key);
    if (!v.is_number() || v.get<double>() < min || v.get<double>() > max) {
        throw ConfigError("'robot." + std::string(key) + "' must be a number from " +
                          Json(min).dump() + " to " + Json(max).dump());
    }
    return v.get<double>();
}

struct Limits {
    double min, max;
};

// One planner of the bridge and its status topic.
struct Planner {
    const char* name;
    std::optional<uint8_t> status;     // the planner's own
    std::optional<uint8_t> published;  // the last one written
    bool held = false;                 // statuses wait until released
    bool active = false;               // a goal is in progress
    LateFirstStatus late;              // a goal's first statuses, held back
};

class ArmsModule : public RobotModule {
  public:
    // Every joint needs numeric min and max and may have a string type. Limits are stored per arm
    // and joint for goal checks, while _arms keeps the raw section for document().
    explicit ArmsModule(const Json& robot) : RobotModule("arms"), _arms(robot.at("arms")) {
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
                _limits[arm][joint] = {j["min"].get<double>(), j["max"].get<double>()};
            }
        }
        // Speed is in joint units per simulated second; tick() turns it into a step per period.
        _speed = number(robot, "arm_speed", 1e-6, 1e6);
        _period = std::chrono::milliseconds(
            static_cast<int64_t>(number(robot, "arm_positions_period_ms", 1, 3600000)));
        _pose_time = std::chrono::milliseconds(
            static_cast<int64_t>(number(robot, "arm_pose_time_ms", 0, 3600000)));
    }

    Json document() const override { return {{"joints_info", _arms}}; }

    void start(ModuleContext& ctx) override {
        // _ctx is used by every later callback and command, so start must run before any of them.
        _ctx = &ctx;
        // Late readers get the latest positions of every arm.
        ddsplain::EndpointQos positions_qos = robot_writer_qos();
        // Positions go out as one sample per arm per round, so a depth equal to the number of arms
        // (2 with the defaults, never below 1) keeps a full set.
        positions_qos.depth = std::max<int32_t>(1, static_cast<int32_t>(_limits.size()));
        _positions = ctx.writer<ArmJointsGoalPubSubType>(kPositionsTopic, positions_qos);
        _joints_status =
            ctx.writer<ArmJointsStatusPubSubType>(kJointsStatusTopic, robot_writer_qos());
        _pose_status = ctx.writer<ArmPoseStatusPubSubType>(kPoseStatusTopic, robot_writer_qos());
        // A goal is judged where it is received (the limits never change).
        _joints_goal =
            ctx.reader<ArmJointsGoalPubSubType>(kJointsGoalTopic, [this](const ArmJointsGoal& g) {
                const std::string why = check_joints_goal(g);
                _ctx->receive([&] { record("arm_joints_goal", kJointsGoalTopic, g, why); },
                              [this, g, why] { on_joints_goal(g, why); });
            });
        _pose_goal =
            ctx.reader<ArmPoseGoalPubSubType>(kPoseGoalTopic, [this](const ArmPoseGoal& g) {
                const std::string why = check_pose_goal(g);
                _ctx->receive([&] { record("arm_pose_goal", kPoseGoalTopic, g, why); },
                              [this, why] { on_pose_goal(why); });
            });
        // ArmCancel's content is not read, so the recorded item carries only the topic.
        _cancel = ctx.reader<ArmCancelPubSubType>(kCancelTopic, [this](const ArmCancel&) {
            _ctx->receive(
                [this] {
                    _ctx->events.record("arm_cancel", kCancelTopic, {{"topic", kCancelTopic}},
                                        "cancel");
                },
                [this] { on_cancel(); });
        });
        // The arms report their positions while an application uses them: an
        // idle simulator keeps no task on its clock.
        every_while_enabled(
            ctx.scheduler, _period, [this] { tick(); },
            [this] {
                if (_positions_on) publish_positions();
            });
    }

    std::vector<ModuleCommand> commands() override {
        return {{"arms",
                 "arms status joints|pose BYTE | arms hold|release joints|pose | arms delay "
                 "joints|pose MS | arms positions start|stop | arms sample JSON",
                 "forces, holds or delays a planner's status, stops or starts the joint "
                 "positions, or writes one joint-positions sample",
                 [this](CommandLine& line, Json& result) { control(line, result); }}};
    }

    void control(CommandLine& line, Json& result) {
        const std::string what = line.word("WHAT");
        if (what == "status") {
            Planner& p = planner(line.word("PLANNER"));
            const auto byte = static_cast<uint8_t>(line.integer("BYTE", 0, 255));
            line.done();
            // A forced status is written at once, bypassing hold and the late-status delay; status
            // and published both take the byte, so a later release does not send it again.
            p.status = byte;
            p.published = byte;
            write_status(p, byte);
        } else if (what == "delay") {
            Planner& p = planner(line.word("PLANNER"));
            const int64_t ms = line.integer("MS", 0, 60000);
            line.done();
            p.late.set_delay(std::chrono::milliseconds(ms));
        } else if (what == "hold" || what == "release") {
            Planner& p = planner(line.word("PLANNER"));
            line.done();
            p.held = what == "hold";
            // Release sends only a status that changed while held: hold, let a goal end with 0,
            // release, and 0 is written then.
            if (!p.held && p.status != p.published) publish_status(p);
        } else if (what == "positions") {
            const std::string mode = line.word("start|stop");
            line.done();
            if (mode != "start" && mode != "stop") throw UsageError("positions start|stop");
            // Stopping positions halts only the publishing; joints keep moving toward their
            // targets and goals still end.
            _positions_on = mode == "start";
        } else if (what == "sample") {
            // The rest of the line is parsed as JSON and written as one positions sample as it is,
            // without the goal limits being checked.
            ArmJointsGoal sample;
            from_json(Json::parse(line.rest()), sample);
            _positions->write(sample);
        } else {
            throw UsageError("unknown arms command '" + what + "'");
        }
        result = own_status();
    }

  protected:
    Json own_status() const override {
        Json planners = Json::object();
        for (const Planner* p : {&_joints, &_pose}) {
            planners[p->name] = {{"status", p->status ? Json(*p->status) : Json()},
                                 {"held", p->held},
                                 {"active", p->active},
                                 {"delay_ms", p->late.delay_ms()}};
        }
        return {{"positions", _positions_on}, {"planners", planners}};
    }

  private:
    Planner& planner(const std::string& name) {
        if (name == "joints") return _joints;
        if (name == "pose") return _pose;
        throw UsageError("unknown planner '" + name + "' (joints or pose)");
    }

    // Nothing is sent while held or before any status, and published is left alone then, so
    // release can see the difference. Otherwise late.keep decides whether a new goal's status is
    // held back, and the status is written now only when it is not kept.
    void publish_status(Planner& p) {
        if (p.held || !p.status) return;
        p.published = p.status;
        if (!p.late.keep(*p.status)) write_status(p, *p.status);
    }

    // The planner is chosen by address, and every written status is also printed as an arm_status
    // event.
    void write_status(Planner& p, uint8_t status) {
        if (&p == &_joints) {
            ArmJointsStatus s;
            s.status(status);
            _joints_status->write(s);
        } else {
            ArmPoseStatus s;
            s.status(status);
            _pose_status->write(s);
        }
        _ctx->events.emit("arm_status", {{"planner", p.name}, {"status", status}},
                          std::string(p.name) + " " + std::to_string(status));
    }

    // Each goal restarts the late-status handling; a status it releases later is written through
    // write_status for the same planner.
    void goal_arrived(Planner& p) {
        p.late.goal_arrived(_ctx->scheduler,
                            [this, &p](uint8_t status) { write_status(p, status); });
    }

    // A goal's end is news even when the byte repeats; other changes only when new.
    void set_status(Planner& p, uint8_t status, bool goal_end) {
        p.active = status == kMoving;
        const bool changed = p.status != status;
        p.status = status;
        if (changed || goal_end) publish_status(p);
    }

    template <class Sample>
    void record(const char* kind, const char* topic, const Sample& sample, const std::string& why) {
        Json j;
        to_json(j, sample);
        Json item = {{"topic", topic}, {"sample", j}};
        if (!why.empty()) item["refused"] = why;
        _ctx->events.record(kind, topic, item, j.dump() + (why.empty() ? "" : " refused: " + why));
    }

    // An empty text means accepted; otherwise the first fault found is returned, checking the arm,
    // then matching list lengths, then each joint's name and a finite value within its limits. An
    // empty goal passes.
    std::string check_joints_goal(const ArmJointsGoal& g) const {
        const auto arm = _limits.find(g.arm_name());
        if (arm == _limits.end()) return "unknown arm";
        if (g.joints_names().size() != g.joints_goals().size())
            return "names and goals differ in number";
        for (size_t i = 0; i < g.joints_names().size(); ++i) {
            const auto joint = arm->second.find(g.joints_names()[i]);
            if (joint == arm->second.end()) return "unknown joint '" + g.joints_names()[i] + "'";
            const double v = g.joints_goals()[i];
            if (!std::isfinite(v) || v < joint->second.min || v > joint->second.max) {
                return "joint '" + g.joints_names()[i] + "' goal out of range";
            }
        }
        return {};
    }

    // Pose goals need only a known arm and a finite position and orientation; nothing checks
    // reachability.
    std::string check_pose_goal(const ArmPoseGoal& g) const {
        const auto finite = [](const auto& v) {
            return std::isfinite(v.x()) && std::isfinite(v.y()) && std::isfinite(v.z());
        };
        if (!_limits.count(g.arm_name())) return "unknown arm";
        if (!finite(g.position()) || !finite(g.orientation())) return "not a finite pose";
        return {};
    }

    void on_joints_goal(const ArmJointsGoal& g, const std::string& why) {
        // Accepted or refused, the goal first goes through goal_arrived, so the late-status delay
        // applies to it.
        goal_arrived(_joints);
        if (!why.empty()) return set_status(_joints, kError, true);
        // An accepted goal replaces the targets of every arm, so a goal for one arm also stops any
        // motion of the other.
        _targets.clear();
        for (size_t i = 0; i < g.joints_names().size(); ++i) {
            _targets[g.arm_name()][g.joints_names()[i]] = g.joints_goals()[i];
        }
        set_status(_joints, kMoving, false);
    }

    void on_pose_goal(const std::string& why) {
        goal_arrived(_pose);
        // A new pose goal, accepted or refused, cancels the pending completion of the previous
        // one, so only the latest goal can succeed.
        if (_pose_task) _ctx->scheduler.cancel(*_pose_task);
        _pose_task.reset();
        if (!why.empty()) return set_status(_pose, kError, true);
        set_status(_pose, kMoving, false);
        _pose_task = _ctx->scheduler.after(_pose_time, [this] {
            // The task clears its own id, so a later goal or cancel does not try to cancel a task
            // that already ran.
            _pose_task.reset();
            set_status(_pose, kSuccess, true);
        });
    }

    void on_cancel() {
        // Only planners with a goal in progress end with kError; a cancel while both are idle
        // publishes nothing.
        if (_joints.active) {
            _targets.clear();
            set_status(_joints, kError, true);
        }
        if (_pose.active) {
            if (_pose_task) _ctx->scheduler.cancel(*_pose_task);
            _pose_task.reset();
            set_status(_pose, kError, true);
        }
    }

    void tick() {
        // With the defaults, 1.0 × 0.05 s gives 0.05 per tick, so an elbow moving from 0 to 2.5
        // arrives after 50 ticks, 2.5 simulated seconds.
        const double step = _speed * std::chrono::duration<double>(_period).count();
        const bool reached = _ctx->robot.with([&](RobotState& s) {
            bool all = true;
            for (const auto& [arm, joints] : _targets) {
                for (const auto& [joint, target] : joints) {
                    double& p = s.joints[arm][joint];
                    // A joint within one step of its target lands exactly on it, which keeps the p
                    // == target test reliable; otherwise it moves one step toward the target.
                    p = std::abs(target - p) <= step ? target : p + std::copysign(step, target - p);
                    all = all && p == target;
                }
            }
            return all;
        });
        // With no targets, reached is true, so success also needs the active check; clearing the
        // targets leaves later ticks nothing to move.
        if (_joints.active && reached) {
            _targets.clear();
            set_status(_joints, kSuccess, true);
        }
        if (_positions_on) publish_positions();
    }

    void publish_positions() {
        // The joints are copied out of the robot state, and the samples are written from the copy
        // outside with().
        const auto joints = _ctx->robot.with([](const RobotState& s) { return s.joints; });
        for (const auto& [arm, js] : joints) {
            ArmJointsGoal sample;
            sample.arm_name(arm);
            for (const auto& [joint, position] : js) {
                sample.joints_names().push_back(joint);
                sample.joints_goals().push_back(position);
            }
            _positions->write(sample);
        }
    }

    const Json _arms;
    // Limits per arm, then per joint, from the configuration; they never change after
    // construction.
    std::map<std::string, std::map<std::string, Limits>> _limits;
    double _speed;
    SimDuration _period;
    SimDuration _pose_time;

    ModuleContext* _ctx = nullptr;
    std::unique_ptr<ddsplain::Writer<ArmJointsGoalPubSubType>> _positions;
    std::unique_ptr<ddsplain::Writer<ArmJointsStatusPubSubType>> _joints_status;
    std::unique_ptr<ddsplain::Writer<ArmPoseStatusPubSubType>> _pose_status;
    std::unique_ptr<CheckedReader<ArmJointsGoalPubSubType>> _joints_goal;
    std::unique_ptr<CheckedReader<ArmPoseGoalPubSubType>> _pose_goal;
    std::unique_ptr<CheckedReader<ArmCancelPubSubType>> _cancel;

    // Main thread only.
    Planner _joints{"joints"};
    Planner _pose{"pose"};
    // Targets of the current joints goal by arm and joint; empty when no goal moves the joints.
    std::map<std::string, std::map<std::string, double>> _targets;
    // Id of the pending pose completion task; reset when it runs or is cancelled.
    std::optional<Scheduler::Id> _pose_task;
    bool _positions_on = true;
};

}  // namespace

// Construction checks the arms, speed and timing keys of the robot section and throws on bad ones.
std::unique_ptr<RobotModule> make_arms_module(const Json& robot) {
    return std::make_unique<ArmsModule>(robot);
}

}  // namespace robot_bridge_sim
