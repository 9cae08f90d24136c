// The simulator's configuration: built-in defaults, overridden key by key by
// a JSON file given with --config.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

namespace robot_bridge_sim {

using Json = nlohmann::ordered_json;

struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// `v` as a whole number from `min` (0 or more) to `max`; otherwise
/// ConfigError "<name> must be a whole number from <min> to <max>".
int64_t whole_number(const Json& v, const std::string& name, int64_t min, int64_t max);

/// A scripted refusal: what a refused reply carries.
struct Refusal {
    uint8_t error = 2;
    std::string error_msg;
};

struct RegistrationConfig {
    /// Sent verbatim as `permissions` (a list in the file is joined with single blanks).
    std::string permissions;
    std::map<std::string, std::string> app_permissions;
    std::string comm_server_permissions;
    /// Applications whose registration is always refused, by app id.
    std::map<std::string, Refusal> refuse;
    /// Registered applications kept at once; beyond it registrations are refused.
    uint32_t max_apps = 64;
};

struct EnablingConfig {
    /// Controllers whose enabling is always refused, by controller name.
    std::map<std::string, Refusal> refuse;
    /// `extra_info` texts that replace a module's document, by controller name.
    std::map<std::string, std::string> extra_info_text;
};

struct ServicesConfig {
    /// Longest time a reply waits for the requester's reply reader to match.
    uint32_t reply_hold_ms = 500;
    /// Added before every reply (the control channel can add more per request).
    uint32_t reply_delay_ms = 0;
};

struct ClockConfig {
    /// Simulated time runs at this factor of real time from the start (0: paused).
    double factor = 1.0;
};

struct Config {
    RegistrationConfig registration;
    EnablingConfig enabling;
    ServicesConfig services;
    ClockConfig clock;
    /// The robot's description; each robot function module reads its own key,
    /// the robot model the arms and the start pose.
    Json robot;
    /// Where the robot moves: bounds, walls and obstacles (read by the robot model).
    Json world;
    /// The effective configuration as one document (printed by --print-config).
    Json effective;

    /// The built-in configuration.
    static Config defaults();
    /// Defaults overridden by the document `overrides` (an object); throws ConfigError.
    static Config from_json(const Json& overrides);
    /// Reads and applies a configuration file; throws ConfigError.
    static Config load_file(const std::string& path);
};

}  // namespace robot_bridge_sim
