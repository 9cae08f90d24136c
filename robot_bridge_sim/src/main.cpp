// robot_bridge_sim: plays the robot side of every exchange of the SDK.
// See README.md for the options, the configuration and the control channel.
#include "simulator.hpp"

#include <fastdds/dds/log/Log.hpp>
#include <fastdds/dds/log/StdoutErrConsumer.hpp>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

const char* const kUsage =
    "usage: robot_bridge_sim [--domain N] [--config FILE] [--output text|json]\n"
    "                        [--name NAME] [--print-config]\n"
    "\n"
    "  --domain N      DDS domain to join (default 0)\n"
    "  --config FILE   JSON configuration; its keys override the built-in defaults\n"
    "  --output FMT    'text' (default): one line per event for people;\n"
    "                  'json': one JSON object per line for programs\n"
    "  --name NAME     participant name (default robot_bridge_sim)\n"
    "  --print-config  print the effective configuration and exit\n"
    "\n"
    "Commands are read from standard input, one per line ('help' lists them).\n"
    "SIGINT and SIGTERM stop the simulator cleanly.\n";

// Global because the signal handler can reach only global state; it holds the wake pipe's write
// end once the pipe exists.
int g_wake_write = -1;

// Passes the signal number and the wake pipe's write end on to Simulator::request_stop.
void on_signal(int sig) {
    robot_bridge_sim::Simulator::request_stop(sig, g_wake_write);
}

// Exit status 2 marks bad arguments, the same status main returns for configuration errors.
[[noreturn]] void usage_error(const std::string& message) {
    std::cerr << "robot_bridge_sim: " << message << "\n\n" << kUsage;
    std::exit(2);
}

uint32_t parse_domain(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    // Fast DDS maps domain ids above 232 onto ports beyond 65535.
    if (text.empty() || text[0] == '-' || *end != '\0' || errno == ERANGE || v > 232) {
        usage_error("--domain takes a number from 0 to 232, not '" + text + "'");
    }
    return static_cast<uint32_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace robot_bridge_sim;
    Options options;
    OutputFormat format = OutputFormat::text;
    std::string config_path;
    bool print_config = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the next argument as this option's value, so a repeated option keeps its last
        // value.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--domain") {
            options.domain = parse_domain(value());
        } else if (arg == "--config") {
            config_path = value();
        } else if (arg == "--output") {
            const std::string f = value();
            if (f != "text" && f != "json") usage_error("--output takes text or json");
            format = f == "json" ? OutputFormat::json : OutputFormat::text;
        } else if (arg == "--name") {
            options.participant_name = value();
        } else if (arg == "--print-config") {
            print_config = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else {
            usage_error("unknown argument '" + arg + "'");
        }
    }
    try {
        // Without --config, options.config stays as Options initialises it.
        if (!config_path.empty()) options.config = Config::load_file(config_path);
    } catch (const ConfigError& e) {
        std::cerr << "robot_bridge_sim: " << e.what() << "\n";
        return 2;
    }
    // Printed after loading, so the output shows the overrides merged in, and no simulator is ever
    // built.
    if (print_config) {
        std::cout << options.config.effective.dump(2) << "\n";
        return 0;
    }

    // The pipe exists before the handlers are installed, so g_wake_write is valid whenever
    // on_signal can run; its read end goes to the Simulator.
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("robot_bridge_sim: pipe");
        return 1;
    }
    g_wake_write = wake[1];
    // Zero-initialised, so SA_RESTART is not set: a read interrupted by the signal fails with
    // EINTR, which LineReader::read_available treats like a would-block.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A reader of our output that goes away must not kill us mid-shutdown.
    signal(SIGPIPE, SIG_IGN);

    // Standard output carries our events only (programs parse it): Fast DDS's
    // own messages go to standard error.
    {
        using eprosima::fastdds::dds::Log;
        auto consumer = std::make_unique<eprosima::fastdds::dds::StdoutErrConsumer>();
        consumer->stderr_threshold(Log::Kind::Info);
        // Replacing the default consumers with one whose stderr threshold is Info sends every Fast
        // DDS log kind to standard error.
        Log::ClearConsumers();
        Log::RegisterConsumer(std::move(consumer));
    }
    Events events(format, stdout);
    int status = 0;
    try {
        // The Simulator lives inside the try, so it is destroyed before "stopped" is printed. A
        // ConfigError raised while building it, such as a bad robot section in a module, exits
        // with 2; any other exception exits with 1 and prints no "stopped".
        Simulator sim(options, events, wake[0], wake[1]);
        sim.start();
        const std::string reason = sim.run();
        events.emit("stopping", {{"reason", reason}}, "stopping (" + reason + ")");
    } catch (const ConfigError& e) {
        std::cerr << "robot_bridge_sim: " << e.what() << "\n";
        status = 2;
    } catch (const std::exception& e) {
        std::cerr << "robot_bridge_sim: " << e.what() << "\n";
        status = 1;
    }
    if (status == 0) events.emit("stopped", Json::object(), "stopped");
    return status;
}
