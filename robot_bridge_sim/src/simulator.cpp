/*
 * Runs the robot side of the bridge on one main thread: a DDS participant, the bridge services,
 * the robot modules and a line-based control channel on standard input. Work from other threads
 * reaches the main thread through post, which queues a task under a mutex and writes to a wake
 * pipe. The loop polls that pipe and stdin with a timeout taken from the nearest scheduled task or
 * real-time timer. It then runs the posted tasks, the real-time timers and the due scheduled
 * tasks, in that order, before executing command lines. Each command gets a sequence number and is
 * answered with an "ack" or "error" event; publish answers later from the publishing thread, and
 * call answers from its client's callback. start must come before run, and shut_down stops the
 * worker threads before it deletes the entities they use.
 */
#include "simulator.hpp"

#include "names.hpp"
#include "sample_json_gen.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

namespace robot_bridge_sim {

namespace dds = eprosima::fastdds::dds;

namespace {

// How long a deregistered application's log topic is still read: records
// written just before the deregistration may still be on their way.
constexpr std::chrono::milliseconds kLogGrace{2000};
// How long "publish" waits for a reader of the topic, then for its
// acknowledgement: discovery on a loaded machine can take seconds, and a lost
// datagram is repaired at the writer's next heartbeat (3 s). Each wait ends as
// soon as what it waits for is there. The help below and the answer timeout
// of tests/python/simulator.py follow these.
constexpr std::chrono::seconds kPublishMatchWait{10};
constexpr std::chrono::seconds kPublishAckWait{10};
// Limits the topics that have a publish writer; checked only when a new writer would be created.
constexpr size_t kMaxPublishers = 64;
// Limits the publishes whose answer is still due, counted by Publishers::waiting.
constexpr size_t kMaxPublishesWaiting = 100;
constexpr size_t kMaxStreams = 64;
constexpr size_t kMaxClients = 64;
// One day in milliseconds, 86,400,000: the largest step "clock step" takes.
constexpr int64_t kMaxStepMs = 24 * 3600 * 1000;

// The signal that asked to stop (0: none); written by signal handlers.
std::atomic<int> g_stop_signal{0};
// A lock-free atomic may be read and written from a signal handler.
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

}  // namespace

// One row of the command table: `run` is a member function that parses the rest of the line and
// fills the result, and `usage` is appended to its UsageError messages.
struct Simulator::Command {
    const char* name;
    const char* usage;
    const char* help;
    void (Simulator::*run)(CommandLine&, Json& result);
};

// execute searches this table before the modules' commands, so a module command with the same name
// as one here is never reached. help lists the rows in this order.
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
     "publishes one sample of TYPE on TOPIC once a reader matched (up to 10 s), answered when "
     "the readers acknowledged it (up to 10 s more); other commands go on meanwhile",
     &Simulator::cmd_publish},
    {"stream", "stream TOPIC TYPE PERIOD_MS JSON | stream TOPIC stop",
     "publishes the sample every PERIOD_MS of simulated time while a reader is matched, or "
     "stops that",
     &Simulator::cmd_stream},
    {"clock", "clock run [FACTOR] | clock pause | clock step MS",
     "simulated time runs at FACTOR (default 1) times real time, stands still, or moves MS "
     "milliseconds at once, firing what falls due on the way",
     &Simulator::cmd_clock},
    {"call", "call SERVICE TYPE JSON [TIMEOUT_MS]",
     "calls SERVICE (register, enable or a service's full name; types TYPE + Req/Resp) once a "
     "server matched; answered with the reply, or "
     "an error after TIMEOUT_MS (default 1000); other commands go on meanwhile",
     &Simulator::cmd_call},
    {"received", "received [KEY]",
     "what was received under KEY (a service or topic name), or how much under each key",
     &Simulator::cmd_received},
    {"clear_received", "clear_received", "forgets what was received",
     &Simulator::cmd_clear_received},
    {"status", "status",
     "registered applications, scripted steps, second servers, clock, robot, streams",
     &Simulator::cmd_status},
    {"quit", "quit", "stops the simulator (as SIGINT does)", &Simulator::cmd_quit},
};

// Writers of the samples published through the control channel, one per topic.
struct Simulator::Publishers {
    struct Entry {
        std::string type;
        std::unique_ptr<ddsplain::WriterHolder> writer;
    };
    std::map<std::string, Entry> by_topic;
    // Atomic because it is raised on the main thread and lowered on the publishing thread.
    std::atomic<size_t> waiting{0};  // publishes not answered yet
};

// Periodic publishers started by the control channel, one per topic.
struct Simulator::Streams {
    struct Entry {
        std::string type;
        double period_ms;
        Scheduler::Id task;
        std::unique_ptr<ddsplain::WriterHolder> writer;
        uint64_t written = 0;
        uint64_t skipped = 0;  // due while no reader was matched
    };
    std::map<std::string, Entry> by_topic;
};

// Uses only an atomic compare-exchange and write(2). The exchange keeps the first signal that
// asked to stop, and the byte on the pipe wakes the main loop's poll.
void Simulator::request_stop(int signal, int wake_write_fd) {
    int none = 0;
    g_stop_signal.compare_exchange_strong(none, signal);
    const char byte = 'S';
    [[maybe_unused]] ssize_t w = ::write(wake_write_fd, &byte, 1);
}

Simulator::Simulator(Options options, Events& events, int wake_fd, int wake_write_fd)
    : _options(std::move(options)),
      _events(events),
      _wake_fd(wake_fd),
      _wake_write_fd(wake_write_fd),
      _clock(_options.config.clock.factor),
      _peers(events,
             [this](const std::string& topic) {
                 // Discovery is reported on a DDS thread, so the work is posted to the main
                 // thread. The null check covers topics reported before start has created the log
                 // reader.
                 post([this, topic] {
                     if (_app_logs) _app_logs->watch_topic(topic);
                 });
             }),
      _publishers(std::make_unique<Publishers>()),
      _streams(std::make_unique<Streams>()) {
    // Modules and the robot model are built from the configuration here; the modules are started
    // in start.
    _modules = make_modules(_options.config.robot);
    _robot = std::make_unique<RobotModel>(_options.config.robot, _options.config.world);
}

Simulator::~Simulator() {
    shut_down();
}

void Simulator::for_each_module(const std::function<void(RobotModule&)>& f) {
    for (auto& m : _modules) f(*m);
}

// Joins the domain, opens the log reader, starts the services, then starts each module with a
// shared context, and finally emits "ready". A thrown error leaves the later steps undone.
void Simulator::start() {
    // Discovery reports reach the listener whatever the mask; no entity
    // callback should land there.
    _participant = std::make_unique<ddsplain::Participant>(
        _options.domain, _options.participant_name, 0, &_peers, dds::StatusMask::none());
    if (!*_participant) {
        throw std::runtime_error("cannot join DDS domain " + std::to_string(_options.domain));
    }
    _app_logs = std::make_unique<AppLogs>(_participant->get(), _events);
    BridgeServices::Hooks hooks;
    // Each hook only posts its work, so the log reader and the modules are touched on the main
    // thread alone.
    hooks.registered = [this](const std::string& id) {
        post([this, id] {
            _app_logs->watch(id);
            for_each_module([&](RobotModule& m) { m.notify_registered(id); });
        });
    };
    hooks.deregistered = [this](const std::string& id) {
        post([this, id] {
            for_each_module([&](RobotModule& m) { m.notify_left(id); });
            // A real-time timer, independent of the simulated clock. The log is dropped only when
            // the application has not registered again during the grace period.
            after(kLogGrace, [this, id] {
                if (!_services->is_registered(id)) _app_logs->forget(id);
            });
        });
    };
    hooks.enabled = [this](const std::string& id, const std::string& controller) {
        post([this, id, controller] {
            for_each_module([&](RobotModule& m) {
                // Only modules whose controller matches the enabled one are told.
                if (m.controller() == controller) m.notify_enabled(id);
            });
        });
    };
    _services =
        std::make_unique<BridgeServices>(_options.config, _modules, _events, _peers, _later, hooks);
    _services->start(_participant->get());
    // The second callback posts a task with a `record` function that runs under the tasks lock
    // before the task is queued.
    _context.reset(
        new ModuleContext{_participant->get(), _events, _peers, *_robot, _clock, _scheduler,
                          [this](std::function<void()> t) { post(std::move(t)); },
                          [this](const std::function<void()>& record, std::function<void()> t) {
                              post(std::move(t), record);
                          },
                          std::chrono::milliseconds(_options.config.services.reply_hold_ms)});
    Json controllers = Json::array();
    for (auto& m : _modules) {
        m->start(*_context);
        controllers.push_back(m->controller());
    }
    std::string names;
    for (const auto& c : controllers) names += " " + c.get<std::string>();
    _events.emit("ready",
                 {{"domain", _options.domain},
                  {"participant", _options.participant_name},
                  {"pid", static_cast<int64_t>(::getpid())},
                  {"services", {names::kRegisterService, names::kEnableService}},
                  {"controllers", controllers},
                  {"clock", _clock.status()}},
                 "domain " + std::to_string(_options.domain) + ", serving " +
                     names::kRegisterService + " and " + names::kEnableService +
                     "; controllers:" + names);
}

// The signal is read here, on the main thread, rather than in the handler. The first reason found
// is kept, and a "quit" command sets it directly. Signals other than SIGTERM and SIGINT set no
// reason.
bool Simulator::stopping() {
    if (_stop_reason.empty()) {
        const int sig = g_stop_signal.load();
        if (sig == SIGTERM) _stop_reason = "SIGTERM";
        if (sig == SIGINT) _stop_reason = "SIGINT";
    }
    return !_stop_reason.empty();
}

// The loop's poll timeout is the nearer of the next scheduled task's real wait and the first
// real-time timer, at least zero. -1 lets poll wait until the pipe or stdin wakes it.
int Simulator::loop_timeout_ms() const {
    std::optional<Clock::duration> wait = _scheduler.real_wait();
    if (!_timers.empty()) {
        const auto w = std::max(Clock::duration::zero(), _timers.begin()->first - Clock::now());
        if (!wait || w < *wait) wait = w;
    }
    if (!wait) return -1;
    // Rounded up: waking a little late is harmless, waking early spins.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
    // Capped at 60 s, which also keeps the value within an int.
    return static_cast<int>(std::min<int64_t>(ms, 60 * 1000));
}

std::string Simulator::run() {
    LineReader control(STDIN_FILENO);
    bool control_open = true;
    while (!stopping()) {
        // Once stdin has closed, only the wake pipe is polled (count 1).
        pollfd fds[2] = {{_wake_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int n = ::poll(fds, control_open ? 2 : 1, loop_timeout_ms());
        // EINTR is what a signal causes; the loop goes on and the next check of stopping sees the
        // request.
        if (n < 0 && errno != EINTR) throw std::runtime_error("poll failed");
        // revents is only read when poll reported ready descriptors.
        if (n > 0 && fds[0].revents) read_wake_pipe();
        if (stopping()) break;
        // Also runs on a timeout (n == 0), which is how scheduled tasks and timers fire.
        run_due_tasks();
        if (!stopping() && control_open && n > 0 && fds[1].revents) {
            std::vector<std::string> lines;
            size_t overlong = 0;
            // End of input leaves the simulator running: it is often started
            // in the background with nothing on its standard input.
            control_open = control.read_available(lines, overlong);
            // Each overlong line still takes a sequence number, so the numbers match the lines
            // that were sent.
            for (size_t i = 0; i < overlong; ++i) {
                ++_commands_seen;
                _events.emit("error",
                             {{"seq", _commands_seen},
                              {"message", "command line longer than 1 MiB ignored"}},
                             "#" + std::to_string(_commands_seen) +
                                 " command line longer than 1 MiB ignored");
            }
            for (const auto& line : lines) {
                // A stop asked for while a flood of commands waits is not
                // delayed by them: the rest is left unread.
                if (stopping()) break;
                execute(line);
            }
        }
    }
    return _stop_reason;
}

void Simulator::read_wake_pipe() {
    char buf[4096];
    // Drain it: a full pipe must not hide a later wake-up.
    while (::read(_wake_fd, buf, sizeof(buf)) > 0) {
    }
}

// `first`, when given, runs under the same lock as the queueing, so its effect is ordered against
// the main thread taking the queue. The pipe write comes after the lock is released.
void Simulator::post(std::function<void()> task, const std::function<void()>& first) {
    {
        std::lock_guard<std::mutex> lock(_tasks_mutex);
        // Under the lock: the main thread takes the tasks before each command.
        if (first) first();
        _tasks.push_back(std::move(task));
    }
    const char wake = 'w';
    [[maybe_unused]] ssize_t w = ::write(_wake_write_fd, &wake, 1);
}

// Timers are kept ordered by due time in real time; this is called only from main-thread code.
void Simulator::after(std::chrono::milliseconds delay, std::function<void()> task) {
    _timers.emplace(Clock::now() + delay, std::move(task));
}

void Simulator::run_posted_tasks() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(_tasks_mutex);
        // The queue is swapped out under the lock and run outside it, so a task may post again
        // without deadlock; what it posts runs on the next pass.
        tasks.swap(_tasks);
    }
    for (auto& task : tasks) task();
}

void Simulator::run_due_tasks() {
    run_posted_tasks();
    const auto now = Clock::now();
    while (!_timers.empty() && _timers.begin()->first <= now) {
        // The task is moved out and erased before it runs, so it may add timers of its own.
        auto task = std::move(_timers.begin()->second);
        _timers.erase(_timers.begin());
        task();
    }
    _scheduler.run_due();
}

// An error answer carries only the message. An ack carries the result when it is not null, and its
// printed summary replaces invalid UTF-8 instead of throwing.
void Simulator::answer(uint64_t seq, const std::string& command, const Json& result,
                       const std::string& error) {
    const std::string head = "#" + std::to_string(seq) + " " + command;
    if (!error.empty()) {
        _events.emit("error", {{"seq", seq}, {"command", command}, {"message", error}},
                     head + ": " + error);
        return;
    }
    Json fields = {{"seq", seq}, {"command", command}};
    std::string summary = head;
    if (!result.is_null()) {
        fields["result"] = result;
        // The arguments are no indent, a space as indent character, no ASCII escaping, and
        // replacement of invalid UTF-8.
        summary += ": " + result.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    _events.emit("ack", std::move(fields), summary);
}

// Blank lines and comments take no sequence number. Every other line gets one answer: at once,
// unless the command set _answer_later, in which case it answers later itself.
void Simulator::execute(const std::string& line) {
    // What was printed before the command was sent has been acted on.
    run_posted_tasks();
    CommandLine cmd(line);
    if (cmd.name().empty() || cmd.name()[0] == '#') return;  // blank lines and comments
    const uint64_t seq = ++_commands_seen;
    // Commands that answer later read the sequence number from here when they queue their answer.
    _running_seq = seq;
    _answer_later = false;
    const Command* found = nullptr;
    try {
        // No break: the last matching row wins, which is the only one while the names are
        // distinct.
        for (const auto& c : kCommands) {
            if (cmd.name() == c.name) found = &c;
        }
        // A module command is answered inside run_module_command.
        if (!found && run_module_command(cmd, seq)) return;
        if (!found) throw UsageError("unknown command '" + cmd.name() + "' (try 'help')");
        Json result;
        try {
            (this->*found->run)(cmd, result);
        } catch (const UsageError& e) {
            // The command's usage line is appended to a UsageError from the command itself.
            throw UsageError(std::string(e.what()) + "; usage: " + found->usage);
        }
        if (!_answer_later) answer(seq, cmd.name(), result);
    } catch (const std::exception& e) {
        answer(seq, cmd.name(), nullptr, e.what());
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

// The first module command with a matching name runs, and its answer is given here.
bool Simulator::run_module_command(CommandLine& cmd, uint64_t seq) {
    for (auto& m : _modules) {
        for (auto& c : m->commands()) {
            if (c.name != cmd.name()) continue;
            Json result;
            try {
                c.run(cmd, result);
            } catch (const UsageError& e) {
                throw UsageError(std::string(e.what()) + "; usage: " + c.usage);
            }
            answer(seq, cmd.name(), result);
            return true;
        }
    }
    return false;
}

void Simulator::cmd_help(CommandLine& line, Json& result) {
    line.done();
    result = Json::array();
    for (const auto& c : kCommands) result.push_back(std::string(c.usage) + ": " + c.help);
    for (auto& m : _modules) {
        for (const auto& c : m->commands()) result.push_back(c.usage + ": " + c.help);
    }
}

void Simulator::cmd_ping(CommandLine& line, Json&) {
    line.done();
}

void Simulator::cmd_refuse(CommandLine& line, Json&) {
    const Service service = service_argument(line);
    ScriptStep step;
    step.kind = ScriptStep::Kind::refuse;
    // The 0 to 255 range makes the cast to uint8_t exact.
    step.refusal.error = static_cast<uint8_t>(line.integer("CODE", 0, 255));
    step.refusal.error_msg = line.rest();
    if (!_services->script(service).add(step, 1)) throw UsageError("too many scripted steps");
}

void Simulator::cmd_ignore(CommandLine& line, Json&) {
    const Service service = service_argument(line);
    // A count of 0 means every request until reset, as the help says.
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
    // MS goes from 0 to one hour.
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
    // "all" clears the scripts of both bridge services.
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
        if (!_services->start_second(service, _participant->get())) {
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

namespace {

// An empty rest of line or bad JSON becomes a UsageError, so the caller's usage is appended.
Json parse_sample(const std::string& text) {
    if (text.empty()) throw UsageError("missing JSON");
    try {
        return Json::parse(text);
    } catch (const Json::parse_error& e) {
        throw UsageError(std::string("the sample is not JSON: ") + e.what());
    }
}

}  // namespace

// The simulator's own topics are not written from the control channel: it
// would read its own samples. A topic that only `publish` and `stream` hold
// is the control channel's own: each command writes it with a writer of its
// own, of the same type.
void Simulator::refuse_topic_in_use(const std::string& topic, const std::string& type) const {
    // Returns true when the control channel already holds the topic with the same type. A
    // different type throws.
    const auto held = [&](const auto& by_topic, const char* how) {
        const auto it = by_topic.find(topic);
        if (it == by_topic.end()) return false;
        if (it->second.type != type) {
            throw UsageError("'" + topic + "' is " + how + " with type " + it->second.type);
        }
        return true;
    };
    if (held(_publishers->by_topic, "published") || held(_streams->by_topic, "streamed")) return;
    // Any topic already created on this participant, other than the control channel's own, belongs
    // to the simulator.
    if (_participant->get()->lookup_topicdescription(topic) != nullptr) {
        throw std::runtime_error("cannot publish on '" + topic + "': the simulator uses it");
    }
}

// Parses the sample and reuses or creates the topic's writer on the main thread, then queues the
// wait, the write and the answer on the publishing thread. Commands after it run meanwhile.
void Simulator::cmd_publish(CommandLine& line, Json&) {
    const std::string topic = line.word("TOPIC");
    const std::string type = line.word("TYPE");
    const Json doc = parse_sample(line.rest());
    auto existing = _publishers->by_topic.find(topic);
    // Checked before the type is looked up, so a type conflict is reported as such even for an
    // unknown type name.
    if (existing != _publishers->by_topic.end() && existing->second.type != type) {
        throw UsageError("'" + topic + "' is published with type " + existing->second.type);
    }
    if (_publishers->waiting >= kMaxPublishesWaiting) {
        throw std::runtime_error("too many publishes waiting for their readers");
    }
    // with_message_type returns false for an unknown type name, without calling the lambda.
    const bool known = with_message_type(type, [&](auto tag) {
        using T = typename decltype(tag)::type_support;
        auto sample = std::make_shared<typename T::type>();
        from_json(doc, *sample);  // before any entity exists: a bad sample changes nothing
        ddsplain::WriterHolder* writer = nullptr;
        // A later publish on the same topic reuses its writer; the type was checked above.
        if (existing != _publishers->by_topic.end()) {
            writer = existing->second.writer.get();
        } else {
            if (_publishers->by_topic.size() >= kMaxPublishers) {
                throw std::runtime_error("too many topics published");
            }
            refuse_topic_in_use(topic, type);
            // The writer keeps only its last sample: a sample is acknowledged
            // before the next one may replace it.
            auto created = std::make_unique<ddsplain::Writer<T>>(_participant->get(), topic,
                                                                 robot_writer_qos());
            if (!*created) throw std::runtime_error("cannot publish on '" + topic + "'");
            writer = created.get();
            // The writer lives until shut_down, which stops the publishing thread before clearing
            // this map, so the raw pointer captured below remains usable.
            _publishers->by_topic[topic] = {type, std::move(created)};
        }
        Json echo;
        to_json(echo, *sample);
        Json result = {{"topic", topic}, {"type", type}, {"sample", echo}};
        // The reader of a test may still be on its way: wait for it on the
        // publishing thread, never here. Publishes go one after the other; the
        // wait for a reader counts from the command.
        const uint64_t seq = _running_seq;
        const Clock::time_point match_deadline = Clock::now() + kPublishMatchWait;
        // Tells execute to send no immediate ack.
        _answer_later = true;
        // Raised on the main thread before the post and lowered by the task, on the publishing
        // thread, whatever its outcome.
        ++_publishers->waiting;
        _publishing.post([this, seq, writer, sample, topic, result, match_deadline] {
            auto cancelled = [this] { return _publishing.stopping(); };
            // A publish that waited behind others past its deadline gets a zero wait, one check
            // for a matched reader.
            const auto match_wait = std::max(
                ddsplain::Millis(0),
                std::chrono::duration_cast<ddsplain::Millis>(match_deadline - Clock::now()));
            std::string error;
            if (!writer->wait_for_reader(match_wait, cancelled)) {
                error = "no reader of '" + topic + "' matched within " +
                        std::to_string(kPublishMatchWait.count()) + " s";
            } else if (!static_cast<ddsplain::Writer<T>*>(writer)->write(*sample)) {
                error = "cannot write on '" + topic + "'";
            } else if (!writer->wait_for_acks(kPublishAckWait, cancelled)) {
                error = "not acknowledged by every reader within " +
                        std::to_string(kPublishAckWait.count()) + " s";
            }
            --_publishers->waiting;
            // No answer is printed once the publishing thread is stopping.
            if (!_publishing.stopping()) answer(seq, "publish", result, error);
        });
    });
    if (!known) throw UsageError("unknown message type '" + type + "'");
}

// "stop" cancels the scheduled task and answers with its counters. Otherwise a new writer and a
// periodic task are set up; a stream already on the topic is refused.
void Simulator::cmd_stream(CommandLine& line, Json& result) {
    const std::string topic = line.word("TOPIC");
    const std::string type = line.word("TYPE or stop");
    auto& streams = _streams->by_topic;
    if (type == "stop") {
        line.done();
        auto it = streams.find(topic);
        if (it == streams.end()) throw std::runtime_error("no stream on '" + topic + "'");
        _scheduler.cancel(it->second.task);
        result = {
            {"topic", topic}, {"written", it->second.written}, {"skipped", it->second.skipped}};
        streams.erase(it);
        return;
    }
    // The period goes from 1 ms to one hour.
    const int64_t period_ms = line.integer("PERIOD_MS", 1, 3600 * 1000);
    const Json doc = parse_sample(line.rest());
    if (streams.count(topic) != 0) throw std::runtime_error("'" + topic + "' is streamed already");
    if (streams.size() >= kMaxStreams) throw std::runtime_error("too many streams");
    const bool known = with_message_type(type, [&](auto tag) {
        using T = typename decltype(tag)::type_support;
        auto sample = std::make_shared<typename T::type>();
        from_json(doc, *sample);
        refuse_topic_in_use(topic, type);
        // Deep enough for a clock step that fires many periods at once.
        ddsplain::EndpointQos qos = robot_stream_qos();
        qos.depth = 1000;
        auto writer = std::make_unique<ddsplain::Writer<T>>(_participant->get(), topic, qos);
        if (!*writer) throw std::runtime_error("cannot publish on '" + topic + "'");
        auto* w = writer.get();
        // The task captures a reference to this map entry. Map entries do not move, and "stop"
        // cancels the task before erasing the entry.
        Streams::Entry& entry = streams[topic];
        entry.type = type;
        entry.period_ms = static_cast<double>(period_ms);
        entry.writer = std::move(writer);
        // The robot side writes only while a reader is matched.
        entry.task = _scheduler.every(std::chrono::milliseconds(period_ms), [w, sample, &entry] {
            // skipped counts both samples due while no reader was matched and failed writes.
            if (w->matched() > 0 && w->write(*sample)) {
                ++entry.written;
            } else {
                ++entry.skipped;
            }
        });
        result = {{"topic", topic}, {"type", type}, {"period_ms", period_ms}};
    });
    if (!known) {
        throw UsageError("unknown message type '" + type + "'");
    }
}

void Simulator::cmd_clock(CommandLine& line, Json& result) {
    const std::string action = line.word("run|pause|step");
    if (action == "run") {
        double factor = 1.0;
        if (!line.at_end()) {
            const std::string text = line.word("FACTOR");
            char* end = nullptr;
            // The whole word must parse: "2x" is refused because `end` stops at the x.
            factor = std::strtod(text.c_str(), &end);
            if (end == text.c_str() || *end != '\0' || !std::isfinite(factor) || factor <= 0 ||
                factor > 1e6) {
                throw UsageError("FACTOR must be a number above 0, up to 1000000, not '" + text +
                                 "'");
            }
        }
        line.done();
        _clock.run(factor);
    } else if (action == "pause") {
        line.done();
        _clock.pause();
    } else if (action == "step") {
        const int64_t ms = line.integer("MS", 0, kMaxStepMs);
        line.done();
        // The step fires what falls due on the way and moves the clock. The answer is the clock's
        // status plus the number of firings.
        const size_t fired = _scheduler.step(std::chrono::milliseconds(ms));
        result = _clock.status();
        result["fired"] = fired;
        return;
    } else {
        throw UsageError("expected run, pause or step, not '" + action + "'");
    }
    result = _clock.status();
}

// A trailing all-digit word is taken as the timeout, for example `call enable T {"x":1} 500` waits
// 500 ms. A trailing word that is not all digits stays part of the JSON text.
void Simulator::cmd_call(CommandLine& line, Json&) {
    std::string service = line.word("SERVICE");
    // The short names of the bridge's services, as the other commands take them.
    Service bridge_service;
    if (parse_service(service, bridge_service)) service = service_name(bridge_service);
    const std::string type = line.word("TYPE");
    std::string text = line.rest();
    // An optional timeout after the JSON document.
    int64_t timeout_ms = 1000;
    const auto blank = text.find_last_of(" \t");
    if (blank != std::string::npos &&
        text.find_first_not_of("0123456789", blank + 1) == std::string::npos) {
        const std::string number = text.substr(blank + 1);
        // More than five digits go straight to INT64_MAX and are refused below, so stoll cannot
        // overflow.
        timeout_ms = number.size() <= 5 ? std::stoll(number) : INT64_MAX;
        if (timeout_ms > 60000) {
            throw UsageError("TIMEOUT_MS must be a whole number from 0 to 60000, not '" + number +
                             "'");
        }
        text.resize(blank);
    }
    const Json doc = parse_sample(text);
    auto& clients = _clients;
    auto existing = clients.find(service);
    // A service keeps the type of its first call, which makes the static_pointer_cast below valid.
    if (existing != clients.end() && existing->second.first != type) {
        throw UsageError("'" + service + "' is called with type " + existing->second.first);
    }
    const bool known = with_service_types(type, [&](auto tag) {
        using Req = typename decltype(tag)::request_support;
        using Resp = typename decltype(tag)::reply_support;
        using Client = ServiceClient<Req, Resp>;
        typename Req::type request;
        from_json(doc, request);
        std::shared_ptr<Client> client;
        if (existing != clients.end()) {
            client = std::static_pointer_cast<Client>(existing->second.second);
        } else {
            if (clients.size() >= kMaxClients) throw std::runtime_error("too many services called");
            client = _context->client<Req, Resp>(service);
            clients[service] = {type, client};
        }
        const uint64_t seq = _running_seq;
        const int32_t id =
            client->call(std::move(request), std::chrono::milliseconds(timeout_ms),
                         [this, seq, service, timeout_ms](const typename Resp::type* reply) {
                             if (!reply) {
                                 answer(seq, "call", nullptr,
                                        "no reply from '" + service + "' within " +
                                            std::to_string(timeout_ms) + " ms");
                                 return;
                             }
                             Json fields;
                             to_json(fields, *reply);
                             answer(seq, "call", {{"service", service}, {"reply", fields}});
                         });
        // A negative id means the call was not queued, so the error is answered at once.
        if (id < 0) throw std::runtime_error("too many calls of '" + service + "' waiting");
        // Set only after the call was queued, so a failed call gets an immediate error answer.
        _answer_later = true;
    });
    if (!known) throw UsageError("unknown service type '" + type + "'");
}

void Simulator::cmd_received(CommandLine& line, Json& result) {
    if (line.at_end()) {
        // With no key, the answer is how many items were received under each key.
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

// Combines the services' status with the clock, the robot snapshot, each stream's counters and
// matched readers, the scheduled task count and each module's status.
void Simulator::cmd_status(CommandLine& line, Json& result) {
    line.done();
    result = _services->status();
    result["clock"] = _clock.status();
    result["robot"] = _robot->snapshot();
    Json streams = Json::object();
    for (const auto& [topic, s] : _streams->by_topic) {
        streams[topic] = {{"type", s.type},
                          {"period_ms", s.period_ms},
                          {"readers", s.writer->matched()},
                          {"written", s.written},
                          {"skipped", s.skipped}};
    }
    result["streams"] = streams;
    result["scheduled"] = _scheduler.size();
    Json modules = Json::object();
    for (const auto& m : _modules) modules[m->controller()] = m->status();
    result["modules"] = modules;
}

void Simulator::cmd_quit(CommandLine& line, Json&) {
    line.done();
    // run checks stopping before each further line, so the lines after "quit" are not executed.
    _stop_reason = "quit";
}

void Simulator::shut_down() {
    // Worker threads first, then the readers whose callbacks print, then the
    // participant, which must be empty when it is deleted.
    _publishing.stop();
    _later.stop();
    if (_services) _services->stop();
    if (_app_logs) _app_logs->clear();
    _clients.clear();
    _streams->by_topic.clear();
    _publishers->by_topic.clear();
    _modules.clear();
    _services.reset();
    _participant.reset();
    // Timers go last; any left unrun are dropped.
    _timers.clear();
}

}  // namespace robot_bridge_sim
