// Base of every controller: the application's identity, the shared participant,
// the configuration document of the enabling reply and the two listener registries
// that the application polls.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "controllers/inbound.hpp"
#include "dds_participant.hpp"
#include "listeners/base_listener.hpp"
#include "python_runtime.hpp"

using json = nlohmann::json;

// Held by shared handles (the factory makes them): a poll keeps its controller
// alive while Python callables run that may drop every other holder.
class BaseController : public boost::enable_shared_from_this<BaseController> {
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
    // An override calls this one: it deletes the subscribers of open_inbound,
    // then the publishers of open_outbound.
    virtual void release_endpoints();

    // Opens a subscriber whose samples go into `slot` (a Latest, LatestByKey
    // or Inbox member of the controller) and mark data available. Null when
    // the participant made no subscriber; the caller reports it. The slot must
    // outlive the subscriber: the controller's destructor calls
    // release_endpoints() before its slots go.
    template <class Ttop, class Sink>
    ddsinterface::DDSSubscriber<Ttop>* open_inbound(const std::string& topic, uint32_t config,
                                                    Sink& slot,
                                                    inbound::Gate gate = inbound::Gate::open);
    // Deletes one subscriber of open_inbound before the controller goes (a
    // stream switched off); false when none is open under `topic`.
    bool close_inbound(const std::string& topic);
    // Opens a publisher that release_endpoints deletes. Null when the
    // participant made none; the caller reports it.
    template <class Ttop>
    ddsinterface::DDSPublisher<Ttop>* open_outbound(const std::string& topic, uint32_t config);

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

    // Up to ten rounds of 100 ms without the interpreter lock: true at the end
    // of the first round after which ready() holds.
    template <class Ready>
    static bool wait_rounds(Ready ready);
    bool wait_for_available_data();
    // As wait_for_available_data: true once the slot stored anything after `since`.
    bool wait_for_sample(const inbound::Slot& slot, inbound::Seq since = 0);
    // Sets the flag that wait_for_available_data waits for.
    void mark_available();
    void set_ready();
    bool check_ready();
    void add_listener(std::string listener_name, BaseListenerPtr listener);
    void add_fast_listener(std::string listener_name, BaseListenerPtr listener);

    // Publishes without the interpreter lock (an acknowledged publish waits up
    // to a second), under _publish_mutex. A controller clears its publisher
    // pointers under that mutex when it releases its endpoints: a send in
    // progress ends first, and a later one, or one after the shut-down, finds
    // nothing to send through.
    template <class Publisher, class Sample>
    void send_unlocked(Publisher* const& publisher, const boost::shared_ptr<Sample>& sample) {
        ensure_owned_by_this_process();  // a forked child must not take the mutex
        ToviUtils::detail::ScopedGilRelease unlocked;
        std::lock_guard<std::mutex> lock(_publish_mutex);
        if (!participant() || !publisher) return;
        publisher->publish(sample);
    }

    std::string _app_id;
    ddsinterface::DDSParticipantPtr _dds_participant;
    bool _comm_server_mode;
    bool _available_data;
    boost::mutex _incoming_data_mutex;
    json _extra_info;
    // Taken without the interpreter lock, and never held while waiting for it.
    std::mutex _publish_mutex;

  private:
    typedef std::map<std::string, BaseListenerPtr> ListenerMap;

    // Runs on a Fast DDS thread: stores a handle under the slot's mutex and
    // never throws nor touches Python.
    template <class Sink>
    void store(Sink& slot, typename Sink::Ptr sample, inbound::Gate gate) noexcept;

    void add_to(ListenerMap& registry, std::string listener_name, BaseListenerPtr listener);
    void run_listeners(const ListenerMap& registry);
    static bool is_registered(const ListenerMap& registry, const BaseListenerPtr& listener);

    bool holds_participant();

    bool _ready;
    boost::mutex _ready_mutex;
    // Guards _dds_participant once the controller is built: shutdown may come
    // from the exit hook while another thread sends.
    std::mutex _participant_mutex;
    ToviUtils::detail::ProcessOwner _owner;
    ListenerMap _slow_listeners;
    ListenerMap _fast_listeners;
    uint64_t _registry_changes = 0;  // additions and deletions, in both maps
    std::vector<std::string> _inbound_topics;
    std::vector<std::string> _outbound_topics;
};

template <class Ttop, class Sink>
ddsinterface::DDSSubscriber<Ttop>* BaseController::open_inbound(const std::string& topic,
                                                                uint32_t config, Sink& slot,
                                                                inbound::Gate gate) {
    static_assert(std::is_same<typename Ttop::type, typename Sink::value_type>::value,
                  "the slot keeps the topic's data type");
    const ddsinterface::DDSParticipantPtr dds_participant = participant();
    if (!dds_participant) return nullptr;
    auto* subscriber = dds_participant->template create_subscriber<Ttop>(topic, config);
    if (!subscriber) return nullptr;
    _inbound_topics.push_back(topic);
    subscriber->set_incoming_msg_callback(
        [this, &slot, gate](typename Sink::Ptr sample) { store(slot, std::move(sample), gate); });
    return subscriber;
}

template <class Ttop>
ddsinterface::DDSPublisher<Ttop>* BaseController::open_outbound(const std::string& topic,
                                                                uint32_t config) {
    const ddsinterface::DDSParticipantPtr dds_participant = participant();
    if (!dds_participant) return nullptr;
    auto* publisher = dds_participant->template create_publisher<Ttop>(topic, config);
    if (publisher) _outbound_topics.push_back(topic);
    return publisher;
}

template <class Ready>
bool BaseController::wait_rounds(Ready ready) {
    for (int round = 0; round < 10; ++round) {
        {
            ToviUtils::detail::ScopedGilRelease unlocked;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (ready()) return true;
    }
    return false;
}

template <class Sink>
void BaseController::store(Sink& slot, typename Sink::Ptr sample, inbound::Gate gate) noexcept {
    try {
        if (!sample || (gate == inbound::Gate::when_ready && !check_ready())) return;
        // Released after the unlock: freeing a large sample need not block readers.
        typename Sink::Ptr released;
        {
            boost::mutex::scoped_lock lock(slot.mutex());
            released = slot.put_locked(std::move(sample));
        }
        mark_available();
    } catch (...) {
        // No memory for the entry: this sample is lost, nothing unwinds into Fast DDS.
    }
}

typedef boost::shared_ptr<BaseController> BaseControllerPtr;
