// Base of every controller: the application's identity, the shared participant,
// the configuration document of the enabling reply and the two listener registries
// that the application polls.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>

#include "dds_participant.hpp"
#include "listeners/base_listener.hpp"
#include "python_runtime.hpp"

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
    // Python and its DDS operations do nothing afterwards. Idempotent. In a
    // forked child it only forgets them (no DDS call).
    void shutdown();
    // shutdown() on every controller that is still alive (interpreter exit).
    // Runs no Python code.
    static void shutdown_all();

  protected:
    virtual void check_listeners_internal();
    virtual void check_fast_listeners_internal();
    // Deletes the controller's own endpoints through the participant; each
    // controller calls it from its destructor too, so it must be idempotent.
    virtual void release_endpoints();

    // After construction every DDS operation goes through here. Null once the
    // controller is shut down: the operation then does nothing. Throws
    // ToviApplicationException in a forked child, where the participant's
    // threads do not exist.
    ddsinterface::DDSParticipantPtr participant();
    // False in a forked child of the process that created the controller:
    // then nothing may touch its DDS entities, nor the mutexes around them.
    bool owned_by_this_process() const;
    // ToviApplicationException unless owned_by_this_process().
    void ensure_owned_by_this_process() const;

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

    bool holds_participant();

    bool _ready;
    boost::mutex _ready_mutex;
    // Guards _dds_participant once the controller is built: shutdown may come
    // from the exit hook while another thread sends.
    std::mutex _participant_mutex;
    ToviUtils::detail::ProcessOwner _owner;
    ListenerMap _slow_listeners;
    ListenerMap _fast_listeners;
};

typedef boost::shared_ptr<BaseController> BaseControllerPtr;
