#include "controllers/base_controller.hpp"

#include <boost/container/small_vector.hpp>
#include <boost/format.hpp>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "exceptions/tovi_exception.hpp"
#include "utils.hpp"

namespace {

// Every controller alive in the process, so that the interpreter's exit can
// release their DDS entities although Python may still hold them.
std::mutex& live_mutex() {
    static std::mutex m;
    return m;
}

std::set<BaseController*>& live_controllers() {
    static std::set<BaseController*> s;
    return s;
}

}  // namespace

BaseController::BaseController(std::string app_id, ddsinterface::DDSParticipantPtr dds_participant,
                               bool comm_server_mode, const json& extra_info)
    : _app_id(std::move(app_id)),
      _dds_participant(std::move(dds_participant)),
      _comm_server_mode(comm_server_mode),
      _available_data(false),
      _extra_info(extra_info),
      _ready(false) {
    std::lock_guard<std::mutex> lock(live_mutex());
    live_controllers().insert(this);
}

BaseController::~BaseController() {
    // Each controller has released its endpoints in its own destructor, while
    // the slots they store into still existed.
    if (!owned_by_this_process()) {
        // A forked child: the parent's DDS threads and mutexes are not ours.
        ToviUtils::detail::abandon(_dds_participant);
    }
    std::lock_guard<std::mutex> lock(live_mutex());
    live_controllers().erase(this);
}

void BaseController::run_listeners(const ListenerMap& registry) {
    if (registry.empty()) return;
    // A callable may add or delete listeners, its own included: walk a snapshot
    // that keeps each listener alive while it runs, and skip those that an
    // earlier listener of the same poll deleted or replaced. The snapshot holds
    // no names: an idle poll costs little more than one check per listener.
    boost::container::small_vector<BaseListenerPtr, 16> snapshot;
    snapshot.reserve(registry.size());
    for (const auto& entry : registry) snapshot.push_back(entry.second);
    const uint64_t changes = _registry_changes;
    for (const BaseListenerPtr& listener : snapshot) {
        if (_registry_changes != changes && !is_registered(registry, listener)) continue;
        listener->check();
    }
}

bool BaseController::is_registered(const ListenerMap& registry, const BaseListenerPtr& listener) {
    for (const auto& entry : registry) {
        if (entry.second == listener) return true;
    }
    return false;
}

void BaseController::check_listeners() {
    ensure_owned_by_this_process();
    const BaseControllerPtr keep_alive = weak_from_this().lock();
    run_listeners(_slow_listeners);
    check_listeners_internal();
}

void BaseController::check_fast_listeners() {
    ensure_owned_by_this_process();
    const BaseControllerPtr keep_alive = weak_from_this().lock();
    run_listeners(_fast_listeners);
    check_fast_listeners_internal();
}

void BaseController::check_listeners_internal() {}

void BaseController::check_fast_listeners_internal() {}

void BaseController::finish() {}

void BaseController::release_endpoints() {
    std::vector<std::string> subscribers;
    std::vector<std::string> publishers;
    subscribers.swap(_inbound_topics);
    publishers.swap(_outbound_topics);
    if ((subscribers.empty() && publishers.empty()) || !owned_by_this_process()) return;
    const ddsinterface::DDSParticipantPtr dds_participant = participant();
    if (!dds_participant) return;
    // The subscribers first: no sample may reach a controller on its way out.
    for (const std::string& topic : subscribers) dds_participant->delete_subscriber(topic);
    for (const std::string& topic : publishers) dds_participant->delete_publisher(topic);
}

bool BaseController::close_inbound(const std::string& topic) {
    const auto it = std::find(_inbound_topics.begin(), _inbound_topics.end(), topic);
    if (it == _inbound_topics.end()) return false;
    _inbound_topics.erase(it);
    if (const ddsinterface::DDSParticipantPtr dds_participant = participant())
        dds_participant->delete_subscriber(topic);
    return true;
}

void BaseController::mark_available() {
    boost::mutex::scoped_lock lock(_incoming_data_mutex);
    _available_data = true;
}

ddsinterface::DDSParticipantPtr BaseController::participant() {
    ensure_owned_by_this_process();
    std::lock_guard<std::mutex> lock(_participant_mutex);
    return _dds_participant;
}

bool BaseController::owned_by_this_process() const {
    return _owner.is_this_process();
}

void BaseController::ensure_owned_by_this_process() const {
    _owner.ensure_this_process(
        "Tovi controller belongs to the parent process; register again in the child");
}

bool BaseController::holds_participant() {
    if (!owned_by_this_process()) return static_cast<bool>(_dds_participant);
    std::lock_guard<std::mutex> lock(_participant_mutex);
    return static_cast<bool>(_dds_participant);
}

void BaseController::shutdown() {
    if (!owned_by_this_process()) {
        // Not even the mutexes: a thread of the parent may have held one.
        ToviUtils::detail::abandon(_dds_participant);
        return;
    }
    release_endpoints();
    ddsinterface::DDSParticipantPtr released;
    std::lock_guard<std::mutex> lock(_participant_mutex);
    released.swap(_dds_participant);
}

void BaseController::shutdown_all() {
    // One controller at a time, looked up afresh: no pointer is kept across a
    // step that could let another controller go.
    for (;;) {
        BaseController* next = nullptr;
        {
            std::lock_guard<std::mutex> lock(live_mutex());
            for (BaseController* controller : live_controllers()) {
                if (controller->holds_participant()) {
                    next = controller;
                    break;
                }
            }
        }
        if (!next) return;
        next->shutdown();
    }
}

void BaseController::add_to(ListenerMap& registry, std::string listener_name,
                            BaseListenerPtr listener) {
    if (_slow_listeners.count(listener_name) || _fast_listeners.count(listener_name)) {
        throw ToviListenerAlreadyCreated(
            (boost::format("Listener with name '%1%' already exists.") % listener_name).str());
    }
    registry.emplace(std::move(listener_name), std::move(listener));
    ++_registry_changes;
}

void BaseController::add_listener(std::string listener_name, BaseListenerPtr listener) {
    add_to(_slow_listeners, std::move(listener_name), std::move(listener));
}

void BaseController::add_fast_listener(std::string listener_name, BaseListenerPtr listener) {
    add_to(_fast_listeners, std::move(listener_name), std::move(listener));
}

void BaseController::delete_listener(std::string listener_name) {
    ensure_owned_by_this_process();
    if (_slow_listeners.erase(listener_name) || _fast_listeners.erase(listener_name)) {
        ++_registry_changes;
        return;
    }
    throw ToviListenerUnknown(
        (boost::format("Listener with name '%1%' does not exists.") % listener_name).str());
}

bool BaseController::wait_for_available_data() {
    return wait_rounds([this] {
        boost::mutex::scoped_lock lock(_incoming_data_mutex);
        return _available_data;
    });
}

bool BaseController::wait_for_sample(const inbound::Slot& slot, inbound::Seq since) {
    return wait_rounds([&] { return slot.seq() != since; });
}

void BaseController::set_ready() {
    boost::mutex::scoped_lock lock(_ready_mutex);
    _ready = true;
}

bool BaseController::check_ready() {
    boost::mutex::scoped_lock lock(_ready_mutex);
    return _ready;
}
