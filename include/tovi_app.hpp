// The application handle: one registration of this process at the robot bridge,
// the participant it shares with its controllers, and the enabled controllers.
#pragma once

#include <boost/python/object.hpp>
#include <boost/shared_ptr.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "controllers/base_controller.hpp"
#include "dds_client.hpp"
#include "dds_participant.hpp"
#include "dds_publisher.hpp"
#include "EnableServicePubSubTypes.h"
#include "LogRecordPubSubTypes.h"
#include "RegisterAppPubSubTypes.h"
#include "python_runtime.hpp"
#include "tovi_constants.hpp"

class ToviApp {
  public:
    // Application.
    ToviApp(std::string app_id, bool dev_mode, uint32_t domain_id, bool log_to_file,
            std::string log_folder);
    // Communication server.
    ToviApp(bool dev_mode, uint32_t domain_id);
    ~ToviApp();

    ToviApp(const ToviApp&) = delete;
    ToviApp& operator=(const ToviApp&) = delete;

    std::string get_app_id() const { return _app_id; }
    bool is_comm_server_mode() const { return _comm_server_mode; }
    int32_t get_app_token() const { return _app_token; }

    // True while the bridge's side of the registration service is matched.
    bool check_bridge_connection();
    // The new controller as its Python object, or None when it is already enabled.
    boost::python::object enable_controller(std::string ctlr_name);
    bool create_controller(const std::string& ctlr_name, BaseControllerPtr& controller,
                           boost::python::object& ret_obj, const json& extra_info);

    // Shuts down every handle still alive and releases every DDS entity of the
    // SDK; run once, before the interpreter finalises. Registrations are
    // refused from then on.
    static void shutdown_all();
    // In a forked child: every inherited handle lets go of the process-wide
    // state (registration slot, DDS log sink) without a DDS call, so that the
    // child may register anew.
    static void after_fork_in_child();
    // The part of after_fork_in_child that registration repeats, for a child
    // made by a fork that Python did not see.
    static void forget_inherited_handles();

  private:
    typedef ddsinterface::DDSClient<RegisterAppReqPubSubType, RegisterAppRespPubSubType>
        RegisterAppClient;
    typedef ddsinterface::DDSClient<EnableServiceReqPubSubType, EnableServiceRespPubSubType>
        EnableServClient;

    // init(), and on any failure the sink it attached is detached again.
    void construct();
    void init();
    // Finishes the controllers, detaches this handle's log sink and deregisters.
    void shutdown();
    // shutdown(), then lets go of the controllers' and the handle's DDS entities.
    // The controllers go to dropped, for the caller to release once nothing
    // points into the handles any more: their Python callables may run code.
    void release_dds(std::vector<BaseControllerPtr>& dropped);
    // In a forked child, instead of shutdown(): no DDS call, nothing deleted.
    void forget_parent_state();
    // Opens the log topic's publisher and attaches the DDS log sink to it;
    // false when the participant made no publisher.
    bool attach_log_sink();
    void detach_log_sink();
    boost::shared_ptr<RegisterAppReq> registration_request(RegisterAppAction action) const;
    void send_deregister();
    static void parse_permissions(const std::string& permissions, std::vector<std::string>& out);

    std::string _app_id;
    uint32_t _domain_id;
    bool _dev_mode;
    int32_t _app_token;
    bool _comm_server_mode;
    bool _log_to_file;
    std::string _log_folder;
    ddsinterface::DDSParticipantPtr _dds_participant;
    std::map<std::string, BaseControllerPtr> _active_controllers;
    RegisterAppClient* _register_app_client;
    EnableServClient* _enable_serv_client;
    // Set while this handle's DDS log sink publishes through it.
    ddsinterface::DDSPublisher<LogRecordPubSubType>* _toviapplog_publisher;
    std::vector<std::string> _allowed_controllers;

    bool _shut_down;
    bool _released;  // by the exit hook
    // The process that registered; a forked child's copy must not touch DDS.
    ToviUtils::detail::ProcessOwner _owner;
    // Held around DDS work done without the interpreter lock in the destructor,
    // so that the exit hook waits for it rather than releasing underneath.
    std::mutex _teardown_mutex;
};

// The registered handle, or null; not owning (Python owns the handle).
extern ToviApp* tovi_app_obj;

ToviApp* register_app(std::string app_id, bool dev_mode, uint32_t domain_id, bool log_to_file,
                      std::string log_folder);
ToviApp* register_comm_server_mode(bool dev_mode, uint32_t domain_id);
void deregister_comm_server_mode(boost::python::object handler_obj);
