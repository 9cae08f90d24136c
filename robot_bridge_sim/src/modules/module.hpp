// One module per robot function. A module answers for one controller name:
// it gives the configuration document of the enabling reply, opens the
// topics and services the robot side has for that function through the
// module kit (ModuleContext), keeps its state in the robot model and
// schedules its publishing on the simulated clock.
#pragma once

#include "../checked_reader.hpp"
#include "../config.hpp"
#include "../control.hpp"
#include "../events.hpp"
#include "../peers.hpp"
#include "../robot_model.hpp"
#include "../robot_qos.hpp"
#include "../service_client.hpp"
#include "../service_server.hpp"
#include "../sim_clock.hpp"
#include "dds_plain.hpp"

#include <fastdds/dds/domain/DomainParticipant.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace robot_bridge_sim {

/// What a module may use while it runs. The scheduler and `post` belong to
/// the main thread: DDS callbacks and service handlers hand work to it with
/// `post`.
struct ModuleContext {
    eprosima::fastdds::dds::DomainParticipant* participant;
    Events& events;
    Peers& peers;
    RobotModel& robot;
    SimClock& clock;
    Scheduler& scheduler;
    /// Runs a task on the main thread; safe from any thread.
    std::function<void(std::function<void()>)> post;
    /// For a sample taken on a Fast DDS thread: runs `record` (which prints its
    /// event) at once, so that the events follow the order in which samples
    /// and requests arrived, and `task` later on the main thread; a control
    /// command read after that event runs after `task`.
    std::function<void(const std::function<void()>& record, std::function<void()> task)> receive;
    /// How long a reply may wait for the requester's reply reader.
    std::chrono::milliseconds reply_hold{500};

    /// A writer of `topic`; std::runtime_error naming the topic when it cannot be opened.
    /// `listener`, when given, must outlive the writer.
    template <class Ttop>
    std::unique_ptr<ddsplain::Writer<Ttop>> writer(
        const std::string& topic, const ddsplain::EndpointQos& qos = {},
        ddsplain::fdds::DataWriterListener* listener = nullptr) const {
        // Registered with the check: a reader of the same type, which needs
        // it, finds the type by its name.
        ddsplain::fdds::TypeSupport(new CheckedType<Ttop>()).register_type(participant);
        auto w = std::make_unique<ddsplain::Writer<Ttop>>(participant, topic, qos, listener);
        if (!*w) throw std::runtime_error("cannot write '" + topic + "'");
        return w;
    }

    /// A reader of `topic` that hands each sample to `on_sample` on a Fast DDS
    /// thread and reports samples that do not decode; std::runtime_error
    /// naming the topic when it cannot be opened.
    template <class Ttop>
    std::unique_ptr<CheckedReader<Ttop>> reader(
        const std::string& topic, std::function<void(const typename Ttop::type&)> on_sample,
        const ddsplain::EndpointQos& qos = robot_reader_qos()) const {
        auto r = std::make_unique<CheckedReader<Ttop>>(
            participant, topic, events,
            [f = std::move(on_sample)](const typename Ttop::type& s,
                                       const ddsplain::fdds::SampleInfo&) { f(s); },
            qos);
        if (!*r) throw std::runtime_error("cannot read '" + topic + "'");
        if (!r->checked()) {
            throw std::runtime_error("cannot check what arrives on '" + topic +
                                     "': its type was registered before without the check");
        }
        return r;
    }

    /// A server of `service` whose requests and replies are printed like the
    /// bridge's own; std::runtime_error naming the service.
    template <class Treq, class Tresp>
    std::unique_ptr<ServiceServer<Treq, Tresp>> server(
        const std::string& service, typename ServiceServer<Treq, Tresp>::Handler handler) const;

    /// A client of an application's `service` (e.g. "CommCommand_In_<app>");
    /// std::runtime_error naming the service.
    template <class Treq, class Tresp>
    std::unique_ptr<ServiceClient<Treq, Tresp>> client(const std::string& service) const {
        auto c = std::make_unique<ServiceClient<Treq, Tresp>>(participant, service);
        if (!c->ok()) throw std::runtime_error("cannot call '" + service + "'");
        return c;
    }
};

/// A control-channel command that a module adds; `run` fills the result or
/// throws (UsageError for a malformed line). Runs on the main thread.
struct ModuleCommand {
    std::string name;
    std::string usage;
    std::string help;
    std::function<void(CommandLine&, Json& result)> run;
};

class RobotModule {
  public:
    explicit RobotModule(std::string controller) : _controller(std::move(controller)) {}
    virtual ~RobotModule() = default;
    RobotModule(const RobotModule&) = delete;
    RobotModule& operator=(const RobotModule&) = delete;

    /// The controller name the module serves ("motion", "arms", ...).
    const std::string& controller() const { return _controller; }
    /// The `extra_info` document of a successful enabling reply.
    virtual Json document() const { return Json::object(); }
    /// Opens the module's endpoints and schedules its tasks; throws
    /// std::runtime_error when something cannot be opened.
    virtual void start(ModuleContext&) {}

    /// The module's own control-channel commands (valid once started).
    virtual std::vector<ModuleCommand> commands() { return {}; }

    /// The applications that enabled this module's controller and are still registered.
    const std::set<std::string>& enabled_by() const { return _enabled_by; }

    // The simulator tells a module, on the main thread, after the reply has
    // been decided: that an application enabled its controller, registered
    // (again) or deregistered.
    void notify_enabled(const std::string& app_id) {
        _enabled_by.insert(app_id);
        if (_periodic.scheduler && !_periodic.id) {
            _periodic.id = _periodic.scheduler->every(_periodic.period, _periodic.task);
            if (_periodic.on_start) _periodic.on_start();
        }
        on_enabled(app_id);
    }
    void notify_registered(const std::string& app_id) { on_app_registered(app_id); }
    void notify_left(const std::string& app_id) {
        _enabled_by.erase(app_id);
        if (_periodic.id && _enabled_by.empty()) {
            _periodic.scheduler->cancel(*_periodic.id);
            _periodic.id.reset();
        }
        on_app_left(app_id);
    }

    /// What the control channel's `status` shows of the module.
    Json status() const {
        Json s = {{"enabled_by", _enabled_by}};
        Json own = own_status();
        if (own.is_object()) s.update(own);
        return s;
    }

  protected:
    /// Fires `task` every `period` of simulated time from the first enabling
    /// of the controller until no application has it enabled any more, so an
    /// idle simulator keeps no task on its clock; `on_start`, when given, runs
    /// each time the task starts. Called once, from start().
    void every_while_enabled(Scheduler& scheduler, SimDuration period, std::function<void()> task,
                             std::function<void()> on_start = {}) {
        _periodic = {&scheduler, period, std::move(task), std::move(on_start), std::nullopt};
    }

    virtual void on_enabled(const std::string& /*app_id*/) {}
    virtual void on_app_registered(const std::string& /*app_id*/) {}
    virtual void on_app_left(const std::string& /*app_id*/) {}
    /// The module's own members of `status` (an object, or null for none).
    virtual Json own_status() const { return nullptr; }

  private:
    struct Periodic {
        Scheduler* scheduler = nullptr;  // null: the module has no such task
        SimDuration period{};
        std::function<void()> task;
        std::function<void()> on_start;
        std::optional<Scheduler::Id> id;  // while it runs
    };

    const std::string _controller;
    std::set<std::string> _enabled_by;
    Periodic _periodic;
};

/// A planner that answers late, for tests of what an application does
/// meanwhile: while a delay is set, the first status after a goal arrived, and
/// every one due after it, is written that long (simulated time) after the
/// goal, in order. Main thread only.
class LateFirstStatus {
  public:
    using Write = std::function<void(uint8_t)>;

    void set_delay(SimDuration delay) { _delay = delay; }
    int64_t delay_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(_delay).count();
    }

    /// A goal arrived: statuses wait from now on, unless a wait runs already;
    /// `write` gets them when it ends.
    void goal_arrived(Scheduler& scheduler, Write write) {
        if (_delay <= SimDuration::zero() || _release) return;
        _release = scheduler.after(_delay, [this, write = std::move(write)] {
            _release.reset();
            std::vector<uint8_t> due;
            due.swap(_waiting);
            for (const uint8_t status : due) write(status);
        });
    }

    /// True when `status` waits for the end of the wait instead of going now.
    bool keep(uint8_t status) {
        if (!_release) return false;
        _waiting.push_back(status);
        return true;
    }

  private:
    SimDuration _delay{0};
    std::optional<Scheduler::Id> _release;
    std::vector<uint8_t> _waiting;
};

using RobotModules = std::vector<std::unique_ptr<RobotModule>>;

/// Every module, in the order of the SDK's controller names; reads its part of
/// the robot description and throws ConfigError when it is malformed.
RobotModules make_modules(const Json& robot);

// One factory per robot function (modules/<function>.cpp).
std::unique_ptr<RobotModule> make_motion_module(const Json& robot);
std::unique_ptr<RobotModule> make_arms_module(const Json& robot);
std::unique_ptr<RobotModule> make_cameras_module(const Json& robot);
std::unique_ptr<RobotModule> make_interactions_module(const Json& robot);
std::unique_ptr<RobotModule> make_lidar_module(const Json& robot);
std::unique_ptr<RobotModule> make_sensors_module(const Json& robot);
std::unique_ptr<RobotModule> make_navigation_module(const Json& robot);
std::unique_ptr<RobotModule> make_communication_module(const Json& robot);

}  // namespace robot_bridge_sim

#include "service_events.hpp"

namespace robot_bridge_sim {

template <class Treq, class Tresp>
std::unique_ptr<ServiceServer<Treq, Tresp>> ModuleContext::server(
    const std::string& service, typename ServiceServer<Treq, Tresp>::Handler handler) const {
    using Server = ServiceServer<Treq, Tresp>;
    Events& ev = events;
    auto s = std::make_unique<Server>(
        participant, service, events, peers,
        [&ev, service](const typename Server::Request& req, const Requester& from) {
            print_request(ev, service, "primary", req, from.name);
        },
        std::move(handler),
        [&ev, service](const typename Server::Request& req, const Requester& from,
                       const typename Server::Reply& reply, const Delivery& d) {
            print_reply(ev, service, "primary", req, from.name, reply, d);
        },
        reply_hold);
    if (!s->ok()) throw std::runtime_error("cannot serve '" + service + "'");
    return s;
}

}  // namespace robot_bridge_sim
