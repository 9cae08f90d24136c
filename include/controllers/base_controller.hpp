// Base of every controller: the application's identity, the shared participant,
// the configuration document of the enabling reply and the two listener registries
// that the application polls.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "dds_participant.hpp"
#include "listeners/base_listener.hpp"

using json = nlohmann::json;

class BaseController {
  public:
    BaseController(std::string app_id, ddsinterface::DDSParticipantPtr dds_participant,
                   bool comm_server_mode, const json& extra_info);
    virtual ~BaseController();

    BaseController(const BaseController&) = delete;
    BaseController& operator=(const BaseController&) = delete;

    // Run every listener of one registry in name order, then the controller's hook.
    void check_listeners();
    void check_fast_listeners();
    void delete_listener(std::string listener_name);

    // Called once on every enabled controller when the application handle shuts down.
    virtual void finish();

    // Releases the controller's DDS endpoints and its share of the participant,
    // so that no DDS entity outlives the interpreter; the object stays valid for
    // Python and its DDS operations do nothing afterwards. Idempotent.
    void shutdown();
    // shutdown() on every controller that is still alive (interpreter exit).
    static void shutdown_all();

  protected:
    virtual void check_listeners_internal();
    virtual void check_fast_listeners_internal();
    // Deletes the controller's own endpoints through the participant; each
    // controller calls it from its destructor too, so it must be idempotent.
    virtual void release_endpoints();

    bool wait_for_available_data();
    void set_ready();
    bool check_ready();
    void add_listener(std::string listener_name, BaseListenerPtr listener);
    void add_fast_listener(std::string listener_name, BaseListenerPtr listener);

    std::string _app_id;
    ddsinterface::DDSParticipantPtr _dds_participant;
    bool _comm_server_mode;
    bool _available_data;
    boost::mutex _incoming_data_mutex;
    json _extra_info;

  private:
    typedef std::map<std::string, BaseListenerPtr> ListenerMap;

    void add_to(ListenerMap& registry, std::string listener_name, BaseListenerPtr listener);
    static void run_listeners(const ListenerMap& registry);

    bool _ready;
    boost::mutex _ready_mutex;
    ListenerMap _slow_listeners;
    ListenerMap _fast_listeners;
};

typedef boost::shared_ptr<BaseController> BaseControllerPtr;
