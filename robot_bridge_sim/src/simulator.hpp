// The simulator: one DDS participant with the system's participant QoS, the
// bridge's services, the robot function modules, the readers of the
// applications' log topics, and the control channel on standard input.
//
// Threads: the main thread runs the control channel, the timers and every
// creation and deletion of DDS entities; each service has a worker thread;
// Fast DDS threads only hand samples to the event output.
#pragma once

#include "app_logs.hpp"
#include "bridge_services.hpp"
#include "config.hpp"
#include "control.hpp"
#include "events.hpp"
#include "modules/module.hpp"
#include "peers.hpp"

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
    /// `wake_fd` is the read end of a pipe: a byte 'I' or 'T' written to it
    /// (by the SIGINT and SIGTERM handlers) stops the simulator.
    Simulator(Options options, Events& events, int wake_fd, int wake_write_fd);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    /// Opens everything; throws std::runtime_error when something cannot be opened.
    void start();
    /// Serves until stopped; returns the reason ("SIGINT", "SIGTERM", "quit").
    std::string run();

    /// Executes one control line; safe to call from the main thread only.
    void execute(const std::string& line);

  private:
    using Clock = std::chrono::steady_clock;
    struct Command;
    struct Publishers;
    static const Command kCommands[];

    /// Runs `task` on the main thread; safe from any thread.
    void post(std::function<void()> task);
    void after(std::chrono::milliseconds delay, std::function<void()> task);
    void run_due_tasks();
    void read_wake_pipe();
    void shut_down();

    void cmd_help(CommandLine&, Json&);
    void cmd_ping(CommandLine&, Json&);
    void cmd_refuse(CommandLine&, Json&);
    void cmd_ignore(CommandLine&, Json&);
    void cmd_delay(CommandLine&, Json&);
    void cmd_reset(CommandLine&, Json&);
    void cmd_second_server(CommandLine&, Json&);
    void cmd_publish(CommandLine&, Json&);
    void cmd_received(CommandLine&, Json&);
    void cmd_clear_received(CommandLine&, Json&);
    void cmd_status(CommandLine&, Json&);
    void cmd_quit(CommandLine&, Json&);

    Service service_argument(CommandLine& line);
    eprosima::fastdds::dds::DomainParticipant* create_participant(const std::string& name);

    const Options _options;
    Events& _events;
    const int _wake_fd;
    const int _wake_write_fd;
    std::string _stop_reason;
    uint64_t _commands_seen = 0;

    Peers _peers;
    RobotModules _modules;
    std::unique_ptr<BridgeServices> _services;
    std::unique_ptr<AppLogs> _app_logs;
    std::unique_ptr<Publishers> _publishers;
    eprosima::fastdds::dds::DomainParticipant* _participant = nullptr;

    std::mutex _tasks_mutex;
    std::deque<std::function<void()>> _tasks;
    std::multimap<Clock::time_point, std::function<void()>> _timers;  // main thread only
};

}  // namespace robot_bridge_sim
