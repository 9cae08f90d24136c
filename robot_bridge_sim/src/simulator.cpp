#include "simulator.hpp"

#include "dds_publisher.hpp"
#include <boost/make_shared.hpp>
#include "dds_qos.hpp"
#include "names.hpp"
#include "sample_json_gen.hpp"

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace robot_bridge_sim {

namespace dds = eprosima::fastdds::dds;

namespace {

// How long a deregistered application's log topic is still read: records
// written just before the deregistration may still be on their way.
constexpr std::chrono::milliseconds kLogGrace{2000};
// How long "publish" waits for a reader of the topic.
constexpr std::chrono::milliseconds kPublishMatchWait{2000};
constexpr size_t kMaxPublishers = 64;

}  // namespace

struct Simulator::Command {
    const char* name;
    const char* usage;
    const char* help;
    void (Simulator::*run)(CommandLine&, Json& result);
};

const Simulator::Command Simulator::kCommands[] = {
    {"help", "help", "lists the commands", &Simulator::cmd_help},
    {"ping", "ping", "answers at once (to wait until the commands before are done)",
     &Simulator::cmd_ping},
    {"refuse", "refuse SERVICE CODE TEXT", "refuses the next request with error CODE and TEXT",
     &Simulator::cmd_refuse},
    {"ignore", "ignore SERVICE [COUNT]",
     "leaves the next COUNT requests (default 1, 0: all until reset) without a reply",
     &Simulator::cmd_ignore},
    {"delay", "delay SERVICE MS [COUNT]",
     "answers the next COUNT requests (default 1, 0: all until reset) MS milliseconds late",
     &Simulator::cmd_delay},
    {"reset", "reset SERVICE|all", "forgets the scripted refusals, silences and delays",
     &Simulator::cmd_reset},
    {"second_server", "second_server SERVICE start|stop",
     "starts or stops a second server of the service", &Simulator::cmd_second_server},
    {"publish", "publish TOPIC TYPE JSON",
     "publishes one sample of TYPE on TOPIC (waits up to 2 s for a reader, 1 s for its "
     "acknowledgement)",
     &Simulator::cmd_publish},
    {"received", "received [KEY]",
     "what was received under KEY (a service or topic name), or how much under each key",
     &Simulator::cmd_received},
    {"clear_received", "clear_received", "forgets what was received",
     &Simulator::cmd_clear_received},
    {"status", "status", "registered applications, scripted steps, second servers",
     &Simulator::cmd_status},
    {"quit", "quit", "stops the simulator (as SIGINT does)", &Simulator::cmd_quit},
};

// The samples published through the control channel, one publisher per topic.
struct Simulator::Publishers {
    struct Entry {
        std::string type;
        std::unique_ptr<ddsinterface::DDSPublisherBase> publisher;
    };
    std::map<std::string, Entry> by_topic;
};

Simulator::Simulator(Options options, Events& events, int wake_fd, int wake_write_fd)
    : _options(std::move(options)),
      _events(events),
      _wake_fd(wake_fd),
      _wake_write_fd(wake_write_fd),
      _peers(events,
             [this](const std::string& topic) {
                 post([this, topic] {
                     if (_app_logs) _app_logs->watch_topic(topic);
                 });
             }),
      _publishers(std::make_unique<Publishers>()) {
    _modules = make_modules(_options.config.robot);
}

Simulator::~Simulator() {
    shut_down();
}

dds::DomainParticipant* Simulator::create_participant(const std::string& name) {
    auto qos =
        ddsinterface::create_participant_qos(name, ddsinterface::config_participant::DEFAULT);
    // Discovery reports reach the listener whatever the mask; no entity
    // callback should land there.
    return dds::DomainParticipantFactory::get_instance()->create_participant(
        _options.domain, qos, &_peers, dds::StatusMask::none());
}

void Simulator::start() {
    _participant = create_participant(_options.participant_name);
    if (!_participant) {
        throw std::runtime_error("cannot join DDS domain " + std::to_string(_options.domain));
    }
    _app_logs = std::make_unique<AppLogs>(_participant, _events);
    BridgeServices::Hooks hooks;
    hooks.registered = [this](const std::string& id) {
        post([this, id] { _app_logs->watch(id); });
    };
    hooks.deregistered = [this](const std::string& id) {
        post([this, id] {
            after(kLogGrace, [this, id] {
                if (!_services->is_registered(id)) _app_logs->forget(id);
            });
        });
    };
    _services = std::make_unique<BridgeServices>(_options.config, _modules, _events, _peers, hooks);
    _services->start(_participant);
    ModuleContext ctx{_participant, _events};
    Json controllers = Json::array();
    for (auto& m : _modules) {
        m->start(ctx);
        controllers.push_back(m->controller());
    }
    std::string names;
    for (const auto& c : controllers) names += " " + c.get<std::string>();
    _events.emit("ready",
                 {{"domain", _options.domain},
                  {"participant", _options.participant_name},
                  {"pid", static_cast<int64_t>(::getpid())},
                  {"services", {names::kRegisterService, names::kEnableService}},
                  {"controllers", controllers}},
                 "domain " + std::to_string(_options.domain) + ", serving " +
                     names::kRegisterService + " and " + names::kEnableService +
                     "; controllers:" + names);
}

std::string Simulator::run() {
    LineReader control(STDIN_FILENO);
    bool control_open = true;
    while (_stop_reason.empty()) {
        int timeout_ms = -1;
        if (!_timers.empty()) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                _timers.begin()->first - Clock::now());
            timeout_ms = static_cast<int>(std::max<int64_t>(0, wait.count() + 1));
        }
        pollfd fds[2] = {{_wake_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int n = ::poll(fds, control_open ? 2 : 1, timeout_ms);
        if (n < 0 && errno != EINTR) throw std::runtime_error("poll failed");
        if (n > 0 && fds[0].revents) read_wake_pipe();
        run_due_tasks();
        if (_stop_reason.empty() && control_open && n > 0 && fds[1].revents) {
            std::vector<std::string> lines;
            size_t overlong = 0;
            // End of input leaves the simulator running: it is often started
            // in the background with nothing on its standard input.
            control_open = control.read_available(lines, overlong);
            for (size_t i = 0; i < overlong; ++i) {
                ++_commands_seen;
                _events.emit("error",
                             {{"seq", _commands_seen},
                              {"message", "command line longer than 1 MiB ignored"}},
                             "#" + std::to_string(_commands_seen) +
                                 " command line longer than 1 MiB ignored");
            }
            for (const auto& line : lines) {
                if (!_stop_reason.empty()) break;
                execute(line);
            }
        }
    }
    return _stop_reason;
}

void Simulator::read_wake_pipe() {
    char buf[64];
    const ssize_t n = ::read(_wake_fd, buf, sizeof(buf));
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == 'I' && _stop_reason.empty()) _stop_reason = "SIGINT";
        if (buf[i] == 'T' && _stop_reason.empty()) _stop_reason = "SIGTERM";
    }
}

void Simulator::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(_tasks_mutex);
        _tasks.push_back(std::move(task));
    }
    const char wake = 'w';
    [[maybe_unused]] ssize_t w = ::write(_wake_write_fd, &wake, 1);
}

void Simulator::after(std::chrono::milliseconds delay, std::function<void()> task) {
    _timers.emplace(Clock::now() + delay, std::move(task));
}

void Simulator::run_due_tasks() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(_tasks_mutex);
        tasks.swap(_tasks);
    }
    for (auto& task : tasks) task();
    const auto now = Clock::now();
    while (!_timers.empty() && _timers.begin()->first <= now) {
        auto task = std::move(_timers.begin()->second);
        _timers.erase(_timers.begin());
        task();
    }
}

void Simulator::execute(const std::string& line) {
    CommandLine cmd(line);
    if (cmd.name().empty() || cmd.name()[0] == '#') return;  // blank lines and comments
    const uint64_t seq = ++_commands_seen;
    const std::string head = "#" + std::to_string(seq) + " " + cmd.name();
    try {
        const Command* found = nullptr;
        for (const auto& c : kCommands) {
            if (cmd.name() == c.name) found = &c;
        }
        if (!found) throw UsageError("unknown command '" + cmd.name() + "' (try 'help')");
        Json result;
        try {
            (this->*found->run)(cmd, result);
        } catch (const UsageError& e) {
            throw UsageError(std::string(e.what()) + "; usage: " + found->usage);
        }
        Json fields = {{"seq", seq}, {"command", cmd.name()}};
        std::string summary = head;
        if (!result.is_null()) {
            fields["result"] = result;
            summary += ": " + result.dump(-1, ' ', false, Json::error_handler_t::replace);
        }
        _events.emit("ack", std::move(fields), summary);
    } catch (const std::exception& e) {
        _events.emit("error", {{"seq", seq}, {"command", cmd.name()}, {"message", e.what()}},
                     head + ": " + e.what());
    }
}

Service Simulator::service_argument(CommandLine& line) {
    const std::string text = line.word("SERVICE");
    Service service;
    if (!parse_service(text, service)) {
        throw UsageError("unknown service '" + text + "' (register, enable, " +
                         names::kRegisterService + " or " + names::kEnableService + ")");
    }
    return service;
}

void Simulator::cmd_help(CommandLine& line, Json& result) {
    line.done();
    result = Json::array();
    for (const auto& c : kCommands) result.push_back(std::string(c.usage) + ": " + c.help);
}

void Simulator::cmd_ping(CommandLine& line, Json&) {
    line.done();
}

void Simulator::cmd_refuse(CommandLine& line, Json&) {
    const Service service = service_argument(line);
    ScriptStep step;
    step.kind = ScriptStep::Kind::refuse;
    step.refusal.error = static_cast<uint8_t>(line.integer("CODE", 0, 255));
    step.refusal.error_msg = line.rest();
    if (!_services->script(service).add(step, 1)) throw UsageError("too many scripted steps");
}

void Simulator::cmd_ignore(CommandLine& line, Json&) {
    const Service service = service_argument(line);
    const uint32_t count =
        line.at_end() ? 1 : static_cast<uint32_t>(line.integer("COUNT", 0, UINT32_MAX));
    line.done();
    ScriptStep step;
    step.kind = ScriptStep::Kind::ignore;
    if (!_services->script(service).add(step, count)) throw UsageError("too many scripted steps");
}

void Simulator::cmd_delay(CommandLine& line, Json&) {
    const Service service = service_argument(line);
    ScriptStep step;
    step.kind = ScriptStep::Kind::delay;
    step.delay = std::chrono::milliseconds(line.integer("MS", 0, 3600 * 1000));
    const uint32_t count =
        line.at_end() ? 1 : static_cast<uint32_t>(line.integer("COUNT", 0, UINT32_MAX));
    line.done();
    if (!_services->script(service).add(step, count)) throw UsageError("too many scripted steps");
}

void Simulator::cmd_reset(CommandLine& line, Json&) {
    const std::string what = line.word("SERVICE");
    line.done();
    Service service;
    if (what == "all") {
        _services->script(Service::register_app).clear();
        _services->script(Service::enable).clear();
    } else if (parse_service(what, service)) {
        _services->script(service).clear();
    } else {
        throw UsageError("unknown service '" + what + "'");
    }
}

void Simulator::cmd_second_server(CommandLine& line, Json&) {
    const Service service = service_argument(line);
    const std::string action = line.word("start|stop");
    line.done();
    if (action == "start") {
        // On our own participant: a client discovers both servers in one
        // exchange, so it does not count as ready with one of them.
        if (!_services->start_second(service, _participant)) {
            throw std::runtime_error(std::string("a second server of ") + service_name(service) +
                                     " runs already or cannot be opened");
        }
    } else if (action == "stop") {
        if (!_services->stop_second(service)) {
            throw std::runtime_error(std::string("no second server of ") + service_name(service));
        }
    } else {
        throw UsageError("expected start or stop, not '" + action + "'");
    }
}

void Simulator::cmd_publish(CommandLine& line, Json& result) {
    const std::string topic = line.word("TOPIC");
    const std::string type = line.word("TYPE");
    const std::string text = line.rest();
    if (text.empty()) throw UsageError("missing JSON");
    Json doc;
    try {
        doc = Json::parse(text);
    } catch (const Json::parse_error& e) {
        throw UsageError(std::string("the sample is not JSON: ") + e.what());
    }
    auto existing = _publishers->by_topic.find(topic);
    if (existing != _publishers->by_topic.end() && existing->second.type != type) {
        throw UsageError("'" + topic + "' is published with type " + existing->second.type);
    }
    bool known = with_message_type(type, [&](auto tag) {
        using T = typename decltype(tag)::type_support;
        auto sample = boost::make_shared<typename T::type>();
        from_json(doc, *sample);  // before any entity exists: a bad sample changes nothing
        ddsinterface::DDSPublisher<T>* publisher = nullptr;
        if (existing != _publishers->by_topic.end()) {
            publisher =
                static_cast<ddsinterface::DDSPublisher<T>*>(existing->second.publisher.get());
        } else {
            if (_publishers->by_topic.size() >= kMaxPublishers) {
                throw std::runtime_error("too many topics published");
            }
            auto created = std::make_unique<ddsinterface::DDSPublisher<T>>(
                topic, _participant,
                // The writer keeps only its last sample: a sample is
                // acknowledged before the next one may replace it.
                ddsinterface::config_publisher::BIG_MSG | ddsinterface::config_publisher::WAIT_ACK);
            if (!created->is_initialized()) {
                throw std::runtime_error("cannot publish on '" + topic + "'");
            }
            publisher = created.get();
            _publishers->by_topic[topic] = {type, std::move(created)};
        }
        // The reader of a test may still be on its way: wait for it, but
        // keep answering signals.
        const auto deadline = Clock::now() + kPublishMatchWait;
        while (!publisher->has_subscribers() && Clock::now() < deadline) {
            pollfd fd{_wake_fd, POLLIN, 0};
            if (::poll(&fd, 1, 10) > 0) {
                read_wake_pipe();
                run_due_tasks();
                if (!_stop_reason.empty()) throw std::runtime_error("stopping");
            }
        }
        if (!publisher->has_subscribers()) {
            throw std::runtime_error("no reader of '" + topic + "' matched within 2 s");
        }
        if (!publisher->publish(sample)) {
            throw std::runtime_error("not acknowledged by every reader within 1 s");
        }
        Json echo;
        to_json(echo, *sample);
        result = {{"topic", topic}, {"type", type}, {"sample", echo}};
    });
    if (!known) throw UsageError("unknown message type '" + type + "'");
}

void Simulator::cmd_received(CommandLine& line, Json& result) {
    if (line.at_end()) {
        result = _events.received_counts();
        return;
    }
    const std::string key = line.word("KEY");
    line.done();
    result = _events.received(key);
}

void Simulator::cmd_clear_received(CommandLine& line, Json&) {
    line.done();
    _events.clear_received();
}

void Simulator::cmd_status(CommandLine& line, Json& result) {
    line.done();
    result = _services->status();
}

void Simulator::cmd_quit(CommandLine& line, Json&) {
    line.done();
    _stop_reason = "quit";
}

void Simulator::shut_down() {
    // Worker threads first, then the readers whose callbacks print, then the
    // participants, which must be empty when they are deleted.
    if (_services) _services->stop();
    if (_app_logs) _app_logs->clear();
    _publishers->by_topic.clear();
    _modules.clear();
    _services.reset();
    auto* factory = dds::DomainParticipantFactory::get_instance();
    if (_participant) {
        _participant->set_listener(nullptr);
        _participant->delete_contained_entities();
        factory->delete_participant(_participant);
        _participant = nullptr;
    }
    _timers.clear();
}

}  // namespace robot_bridge_sim
