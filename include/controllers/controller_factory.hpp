// The one place that knows which controller class serves each kind of
// available_controllers; the application handle sees BaseController only.
#pragma once

#include <boost/python/object.hpp>

#include <string>

#include "controllers/base_controller.hpp"
#include "dds_participant.hpp"

namespace controller_factory {

// What every controller's constructor takes.
struct ControllerArgs {
    const std::string& app_id;
    const ddsinterface::DDSParticipantPtr& participant;
    bool comm_server_mode;
    const json& extra_info;
};

// True when `kind` is one of available_controllers: only then is it worth
// asking the bridge to enable it.
bool can_build(const std::string& kind);

// Builds the controller of `kind` and its Python object, which shares it.
// False, both untouched, when can_build(kind) is false; an exception of the
// controller's constructor passes through, both untouched too.
bool build(const std::string& kind, const ControllerArgs& args, BaseControllerPtr& controller,
           boost::python::object& ret_obj);

}  // namespace controller_factory
