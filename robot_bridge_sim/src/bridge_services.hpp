// The bridge's two services: registration ("RegisterAppService") and
// controller enabling ("EnableServService"), with the registry of the
// applications they share and the control channel's scripts.
#pragma once

#include "config.hpp"
#include "events.hpp"
#include "modules/module.hpp"
#include "peers.hpp"
#include "script.hpp"
#include "task_thread.hpp"

#include <fastdds/dds/domain/DomainParticipant.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace robot_bridge_sim {

/// Error codes of the bridge's refusals (a script sends the code it is given).
namespace error_code {
constexpr uint8_t kNotRegistered = 1;
constexpr uint8_t kScripted = 2;
constexpr uint8_t kUnknownController = 3;
constexpr uint8_t kNotPermitted = 4;
constexpr uint8_t kTooManyApps = 5;
constexpr uint8_t kUnknownAction = 6;
constexpr uint8_t kReservedAppId = 7;
}  // namespace error_code

enum class Service { register_app, enable };

/// "register"/"RegisterAppService" and "enable"/"EnableServService"; false otherwise.
bool parse_service(const std::string& text, Service& service);
const char* service_name(Service service);

class BridgeServices {
  public:
    /// Called on a service's worker thread after an application registered or
    /// deregistered, or enabled a controller (the reply is not written yet).
    struct Hooks {
        std::function<void(const std::string& app_id)> registered;
        std::function<void(const std::string& app_id)> deregistered;
        std::function<void(const std::string& app_id, const std::string& controller)> enabled;
    };

    /// Replies scripted to go out late are sent from `later`'s thread.
    BridgeServices(const Config& config, const RobotModules& modules, Events& events, Peers& peers,
                   TaskThread& later, Hooks hooks);
    ~BridgeServices();

    /// Serves both services on `participant`; throws std::runtime_error.
    void start(eprosima::fastdds::dds::DomainParticipant* participant);
    /// A second server of `service`; false when one runs already or it
    /// cannot be opened.
    bool start_second(Service service, eprosima::fastdds::dds::DomainParticipant* participant);
    /// False when no second server runs.
    bool stop_second(Service service);
    /// Stops every server (before the participants go).
    void stop();

    ServiceScript& script(Service service);
    bool is_registered(const std::string& app_id) const;
    /// Registered applications and scripted steps, for the control channel.
    Json status() const;

  private:
    struct App {
        int32_t token = 0;
        std::string permissions;
        bool comm_server = false;
    };
    struct Servers;

    const Config& _config;
    const RobotModules& _modules;
    Events& _events;
    Peers& _peers;
    TaskThread& _later;
    const Hooks _hooks;
    ServiceScript _scripts[2];
    mutable std::mutex _apps_mutex;
    std::map<std::string, App> _apps;
    std::unique_ptr<Servers> _servers;

    friend struct Handlers;
};

}  // namespace robot_bridge_sim
