// One module per robot function. A module answers for one controller name:
// it gives the configuration document of the enabling reply and opens the
// topics the robot side has for that function.
#pragma once

#include "../config.hpp"
#include "../events.hpp"

#include <fastdds/dds/domain/DomainParticipant.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace robot_bridge_sim {

/// What a module may use while it runs.
struct ModuleContext {
    eprosima::fastdds::dds::DomainParticipant* participant;
    Events& events;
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
    /// Opens the module's endpoints; throws std::runtime_error when one cannot be opened.
    virtual void start(ModuleContext&) {}

  private:
    const std::string _controller;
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

}  // namespace robot_bridge_sim
