// The simulator: one DDS participant with the system's participant QoS, the
// bridge's services, the robot model with its own clock, the robot function
// modules, the readers of the applications' log topics, and the control
// channel on standard input.
//
// Threads: the main thread runs the control channel, the scheduler of
// simulated time, the real-time timers and every creation and deletion of
// DDS entities; each service has a worker thread; one thread sends replies
// that are due later, another waits for the readers of `publish`; Fast DDS
// threads only hand samples to the event output or post work to the main
// thread. No control command waits on the network.
#pragma once

#include "app_logs.hpp"
#include "bridge_services.hpp"
#include "config.hpp"
#include "control.hpp"
#include "events.hpp"
#include "modules/module.hpp"
#include "peers.hpp"
#include "robot_model.hpp"
#include "sim_clock.hpp"
#include "task_thread.hpp"

#include <fastdds/dds/domain/DomainParticipant.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace robot_bridge_sim {

struct Options {
    uint32_t domain = 0;
    std::string participant_name = "robot_bridge_sim";
    Config config = Config::defaults();
};

class Simulator {
  public:
    /// `wake_fd` is the read end of a non-blocking pipe whose write end is
    /// `wake_write_fd`: a byte written to it wakes the main loop.
    Simulator(Options options, Events& events, int wake_fd, int wake_write_fd);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    /// Asks every simulator to stop for `signal` (SIGINT or SIGTERM) and wakes
    /// it through `wake_write_fd`; async-signal-safe. The request is kept even
    /// when the pipe is full, and looked at between any two commands.
    static void request_stop(int signal, int wake_write_fd);

    /// Opens everything; throws std::runtime_error when something cannot be opened.
    void start();
    /// Serves until stopped; returns the reason ("SIGINT", "SIGTERM", "quit").
    std::string run();

    /// Executes one control line, after the work posted so far; safe to call
    /// from the main thread only.
    void execute(const std::string& line);

  private:
    using Clock = std::chrono::steady_clock;
    struct Command;
    struct Publishers;
    struct Streams;
    static const Command kCommands[];

    /// Runs `task` on the main thread; safe from any thread. `first`, when
    /// given, runs at once on the calling thread: a command that the main
    /// thread reads after anything `first` printed runs after `task`.
    void post(std::function<void()> task, const std::function<void()>& first = {});
    void after(std::chrono::milliseconds delay, std::function<void()> task);
    void run_posted_tasks();
    void run_due_tasks();
    void read_wake_pipe();
    bool stopping();
    int loop_timeout_ms() const;
    void shut_down();
    /// The acknowledgement (or error) of a command that finishes later; any thread.
    void answer(uint64_t seq, const std::string& command, const Json& result,
                const std::string& error = {});
    void for_each_module(const std::function<void(RobotModule&)>& f);

    // A command that a module adds; false when no module has it.
    bool run_module_command(CommandLine& cmd, uint64_t seq);
    void cmd_help(CommandLine&, Json&);
    void cmd_ping(CommandLine&, Json&);
    void cmd_refuse(CommandLine&, Json&);
    void cmd_ignore(CommandLine&, Json&);
    void cmd_delay(CommandLine&, Json&);
    void cmd_reset(CommandLine&, Json&);
    void cmd_second_server(CommandLine&, Json&);
    void cmd_publish(CommandLine&, Json&);
    void cmd_stream(CommandLine&, Json&);
    void cmd_clock(CommandLine&, Json&);
    void cmd_call(CommandLine&, Json&);
    void cmd_received(CommandLine&, Json&);
    void cmd_clear_received(CommandLine&, Json&);
    void cmd_status(CommandLine&, Json&);
    void cmd_quit(CommandLine&, Json&);

    Service service_argument(CommandLine& line);
    /// Throws unless the control channel may write `topic` with `type`.
    void refuse_topic_in_use(const std::string& topic, const std::string& type) const;

    const Options _options;
    Events& _events;
    const int _wake_fd;
    const int _wake_write_fd;
    std::string _stop_reason;
    uint64_t _commands_seen = 0;
    uint64_t _running_seq = 0;   // the command being executed
    bool _answer_later = false;  // set by a command that answers on its own

    SimClock _clock;
    Scheduler _scheduler{_clock};
    std::unique_ptr<RobotModel> _robot;
    Peers _peers;
    RobotModules _modules;
    std::unique_ptr<ModuleContext> _context;
    TaskThread _later;       // replies sent later
    TaskThread _publishing;  // `publish` waiting for readers and acknowledgements
    std::unique_ptr<BridgeServices> _services;
    std::unique_ptr<AppLogs> _app_logs;
    std::unique_ptr<Publishers> _publishers;
    std::unique_ptr<Streams> _streams;
    /// Clients of `call`, by service: the type each was opened with, and the client.
    std::map<std::string, std::pair<std::string, std::shared_ptr<void>>> _clients;
    std::unique_ptr<ddsplain::Participant> _participant;

    std::mutex _tasks_mutex;
    std::deque<std::function<void()>> _tasks;
    std::multimap<Clock::time_point, std::function<void()>> _timers;  // main thread only
};

}  // namespace robot_bridge_sim
