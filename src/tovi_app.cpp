#include "tovi_app.hpp"

#include <Python.h>
#include <boost/format.hpp>
#include <boost/python.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "controllers/controller_factory.hpp"
#include "exceptions/tovi_exception.hpp"
#include "logger/dds_logger.hpp"
#include "logger/logger.hpp"
#include "python_runtime.hpp"

namespace py = boost::python;

ToviApp* tovi_app_obj = nullptr;

namespace {

const char* const kChannel = "ToviLib";
const char* const kRegisterService = "RegisterAppService";
const char* const kEnableService = "EnableServService";
const std::string kLogTopicPrefix = "toviapplog_";

// Longest participant or topic name that Fast DDS peers accept in discovery:
// the name, its length and its NUL must fit 256 bytes. A longer participant
// name is never matched; a longer log topic never reaches the bridge.
constexpr size_t kMaxDdsNameLength = 251;

// An id that the wire would not carry unchanged is refused before anything is
// sent: a DDS string ends at its first NUL, and the id names the participant
// and the log topic.
void check_app_id(const std::string& app_id) {
    const size_t nul = app_id.find('\0');
    if (nul != std::string::npos) {
        throw ToviInvalidAppNameException(
            "App id holds a NUL character at byte " + std::to_string(nul) +
            ": the robot bridge would receive only '" + app_id.substr(0, nul) + "'");
    }
    const size_t longest = kMaxDdsNameLength - kLogTopicPrefix.size();
    if (app_id.size() > longest) {
        throw ToviInvalidAppNameException("App id is " + std::to_string(app_id.size()) +
                                          " bytes long; at most " + std::to_string(longest) +
                                          " fit in the name of its DDS log topic ('" +
                                          kLogTopicPrefix + "' and the id)");
    }
}
const char* const kInheritedHandle =
    "Tovi handle belongs to the parent process; register again in the child";

// Serialises registration and enabling across Python threads: their DDS waits
// run without the interpreter lock. Taken only while the lock is released, so a
// thread that holds it may always wait for the lock. Recursive: Python code run
// meanwhile on the same thread (an import by a controller) may register again.
typedef std::unique_lock<std::recursive_mutex> CoreLock;

// Replaced in a forked child: a thread of the parent may have held it.
std::recursive_mutex* core_mutex = new std::recursive_mutex;

[[noreturn]] void refuse_while_exiting() {
    throw ToviApplicationException(
        "Tovi is shutting down with the Python interpreter: nothing can be registered or "
        "enabled any more");
}

// For calls from Python; refused once the interpreter's exit has begun, so that
// the exit hook gets the lock and nothing new starts behind it.
CoreLock lock_core() {
    if (ToviUtils::detail::interpreter_exit_requested()) refuse_while_exiting();
    CoreLock lock(*core_mutex, std::defer_lock);
    {
        // A thread that gets the lock only once the exit hook has run is parked
        // on its way back: it must not keep the lock from anyone.
        ToviUtils::detail::ScopedGilRelease unlocked([&lock] {
            if (lock.owns_lock()) lock.unlock();
        });
        // Not released although held: the exit began, the hook may hold the lock.
        if (!unlocked.released() && PyGILState_Check()) refuse_while_exiting();
        lock.lock();
    }
    if (ToviUtils::detail::interpreter_exit_requested()) refuse_while_exiting();
    return lock;
}

// Never refused: for the exit hook, which waits for a registration or enabling
// in progress, and for a handle's destructor, which must not throw. A new
// registration of the same id then waits until the old handle's DEREGISTER is
// answered or timed out: a bridge that keys on the id would otherwise drop the
// new registration with the old one.
CoreLock lock_core_unrefused() {
    CoreLock lock(*core_mutex, std::defer_lock);
    ToviUtils::detail::ScopedGilRelease unlocked([&lock] {
        if (lock.owns_lock()) lock.unlock();
    });
    lock.lock();
    return lock;
}

// Every handle alive, registered or released by deregister_comm_server_mode.
std::set<ToviApp*>& live_handles() {
    static std::set<ToviApp*> handles;
    return handles;
}

// Strict JSON; a parse error reaches Python as RuntimeError with the parser's
// text. The nesting is bounded: copying a document recurses once per level.
json parse_extra_info(const std::string& text) {
    constexpr int kMaxDepth = 256;
    return json::parse(text, [](int depth, json::parse_event_t, json&) {
        if (depth > kMaxDepth) {
            throw std::runtime_error("extra_info nests deeper than " + std::to_string(kMaxDepth) +
                                     " levels");
        }
        return true;
    });
}

ToviControllerException not_recognized(const std::string& ctlr_name) {
    return ToviControllerException(
        (boost::format("Controller '%1%' not recognized.") % ctlr_name).str());
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

ToviApp::ToviApp(std::string app_id, bool dev_mode, uint32_t domain_id, bool log_to_file,
                 std::string log_folder)
    : _app_id(std::move(app_id)),
      _domain_id(domain_id),
      _dev_mode(dev_mode),
      _app_token(0),
      _comm_server_mode(false),
      _log_to_file(log_to_file),
      _log_folder(std::move(log_folder)),
      _register_app_client(nullptr),
      _enable_serv_client(nullptr),
      _toviapplog_publisher(nullptr),
      _shut_down(false),
      _released(false) {
    construct();
}

ToviApp::ToviApp(bool dev_mode, uint32_t domain_id)
    : _app_id(COMM_SERVER_MODE_APP_NAME),
      _domain_id(domain_id),
      _dev_mode(dev_mode),
      _app_token(0),
      _comm_server_mode(true),
      _log_to_file(false),
      _register_app_client(nullptr),
      _enable_serv_client(nullptr),
      _toviapplog_publisher(nullptr),
      _shut_down(false),
      _released(false) {
    construct();
}

void ToviApp::construct() {
    try {
        init();
    } catch (...) {
        // Whatever failed, no sink may stay attached to a publisher that goes now.
        detach_log_sink();
        throw;
    }
    live_handles().insert(this);
}

ToviApp::~ToviApp() {
    if (!_owner.is_this_process()) {
        forget_parent_state();
        live_handles().erase(this);
        return;
    }
    {
        // The exit hook may have shut this handle down already.
        CoreLock lock;
        if (!_shut_down) lock = lock_core_unrefused();
        shutdown();
    }
    // Out of the map first: the exit hook may look at this handle while a
    // controller's destructor waits without the interpreter lock.
    std::map<std::string, BaseControllerPtr> controllers;
    controllers.swap(_active_controllers);
    controllers.clear();
    {
        // Deleting the participant joins its threads.
        ToviUtils::detail::ScopedGilRelease unlocked;
        std::lock_guard<std::mutex> teardown(_teardown_mutex);
        _register_app_client = nullptr;
        _enable_serv_client = nullptr;
        _dds_participant.reset();
    }
    live_handles().erase(this);
}

void ToviApp::init() {
    ToviLogging::init();
    if (_log_to_file) ToviLogging::add_file_sink(_log_folder);

    std::srand(static_cast<unsigned>(std::time(nullptr)));
    _app_token = std::rand();

    for (int i = 0;;) {
        if (i > 0) {
            // The process is ending: no reason to keep trying.
            if (i > DDSBRIDGE_NUM_TRIES || !_comm_server_mode ||
                ToviUtils::detail::interpreter_exit_requested()) {
                throw ToviApplicationException("Could not connect with DDS-Robot Bridge");
            }
            TOVI_LOG(warning, kChannel)
                << "Trying again... (" << i << "/" << DDSBRIDGE_NUM_TRIES << ")";
            ToviUtils::detail::interruptible_sleep_ms(DDSBRIDGE_TIME_CONN);
        }
        ++i;

        ToviUtils::detail::note_dds_in_use();
        _dds_participant = ddsinterface::DDSParticipant::createParticipant(
            _app_id, ddsinterface::config_participant::DEFAULT, _domain_id);
        if (!_dds_participant) {
            TOVI_LOG(warning, kChannel) << "Could not create DDS participant.";
            continue;
        }

        if (!attach_log_sink()) {
            _dds_participant.reset();
            TOVI_LOG(warning, kChannel) << "Could not create the Log Publisher";
            continue;
        }

        {
            // Waits up to a second for the bridge; nothing here touches Python.
            ToviUtils::detail::ScopedGilRelease unlocked;
            _register_app_client =
                _dds_participant
                    ->create_client<RegisterAppReqPubSubType, RegisterAppRespPubSubType>(
                        kRegisterService, ddsinterface::config_client::DEFAULT);
        }
        if (!_register_app_client) {
            detach_log_sink();
            _dds_participant.reset();
            TOVI_LOG(warning, kChannel) << "Could not create '" << kRegisterService << "' client";
            continue;
        }
        break;
    }

    auto request = registration_request(_comm_server_mode ? RegisterAppAction::ENABLE_COMM_SERVER
                                                          : RegisterAppAction::REGISTER);
    RegisterAppClient::ResponseTypePtr reply;
    {
        ToviUtils::detail::ScopedGilRelease unlocked;
        reply = _register_app_client->call(request);
    }
    if (!reply) {
        detach_log_sink();
        throw ToviApplicationException("Could not connect with DDS Robot Bridge");
    }
    if (!reply->result()) {
        detach_log_sink();
        throw ToviApplicationException((boost::format("ERROR %1%: %2%") %
                                        static_cast<unsigned>(reply->error()) % reply->error_msg())
                                           .str());
    }
    parse_permissions(reply->permissions(), _allowed_controllers);

    {
        ToviUtils::detail::ScopedGilRelease unlocked;
        _enable_serv_client =
            _dds_participant
                ->create_client<EnableServiceReqPubSubType, EnableServiceRespPubSubType>(
                    kEnableService, ddsinterface::config_client::BIG_MSG);
    }
    if (!_enable_serv_client) {
        // The bridge has registered us already: take that back, or the id stays
        // taken there although no handle exists.
        send_deregister();
        detach_log_sink();
        throw ToviApplicationException("Could not create 'EnableServService' client.");
    }
}

void ToviApp::parse_permissions(const std::string& permissions, std::vector<std::string>& out) {
    static const char* const kBlanks = " \t\n\v\f\r";
    out.clear();
    const std::size_t first = permissions.find_first_not_of(kBlanks);
    const std::string trimmed =
        first == std::string::npos
            ? std::string()
            : permissions.substr(first, permissions.find_last_not_of(kBlanks) - first + 1);
    // Single blanks separate names; adjacent blanks leave an empty name between them.
    std::size_t start = 0;
    for (;;) {
        const std::size_t blank = trimmed.find(' ', start);
        out.push_back(trimmed.substr(start, blank - start));
        if (blank == std::string::npos) break;
        start = blank + 1;
    }
}

boost::shared_ptr<RegisterAppReq> ToviApp::registration_request(RegisterAppAction action) const {
    boost::shared_ptr<RegisterAppReq> request(new RegisterAppReq());
    request->app_id(_app_id);
    request->app_token(_app_token);
    request->action(action);
    request->tovi_dds_version(ddsmessages::DDS_INTERFACE_VERSION);
    return request;
}

void ToviApp::send_deregister() {
    if (!_register_app_client) return;
    // The reply, whatever it is, changes nothing.
    _register_app_client->call(registration_request(RegisterAppAction::DEREGISTER));
}

void ToviApp::shutdown() {
    if (_shut_down) return;
    _shut_down = true;
    // A failing finish must not keep the others from running, nor the handle
    // from deregistering.
    for (auto& entry : _active_controllers) {
        try {
            entry.second->finish();
        } catch (const py::error_already_set&) {
            PyErr_Clear();
        } catch (const std::exception& e) {
            TOVI_LOG(warning, kChannel)
                << "Controller '" << entry.first << "' did not finish: " << e.what();
        }
    }
    detach_log_sink();
    if (tovi_app_obj == this) tovi_app_obj = nullptr;
    // The reply may take a while: other Python threads run meanwhile.
    ToviUtils::detail::ScopedGilRelease unlocked;
    std::lock_guard<std::mutex> teardown(_teardown_mutex);
    send_deregister();
}

void ToviApp::release_dds(std::vector<BaseControllerPtr>& dropped) {
    _released = true;
    const bool owned = _owner.is_this_process();
    if (owned) {
        shutdown();
    } else {
        forget_parent_state();
    }
    std::unique_lock<std::mutex> teardown(_teardown_mutex, std::defer_lock);
    if (owned) teardown.lock();
    for (auto& entry : _active_controllers) {
        entry.second->shutdown();
        dropped.push_back(entry.second);
    }
    _active_controllers.clear();
    _register_app_client = nullptr;
    _enable_serv_client = nullptr;
    _dds_participant.reset();
}

void ToviApp::forget_parent_state() {
    _shut_down = true;
    detach_log_sink();
    if (tovi_app_obj == this) tovi_app_obj = nullptr;
    _register_app_client = nullptr;
    _enable_serv_client = nullptr;
    ToviUtils::detail::abandon(_dds_participant);
}

void ToviApp::shutdown_all() {
    ToviUtils::detail::skip_inherited_dds_teardown_at_exit();
    // A thread may hold the core lock for a whole retry sequence: cut it short.
    ToviUtils::detail::request_interpreter_exit();
    std::vector<BaseControllerPtr> dropped;
    {
        CoreLock lock = lock_core_unrefused();
        ToviUtils::detail::prepare_interpreter_exit();
        // One handle at a time, looked up afresh, and no Python code runs until
        // the walk is over: nothing here points into an object that Python
        // code could free.
        for (;;) {
            const auto& handles = live_handles();
            const auto next =
                std::find_if(handles.begin(), handles.end(),
                             [](const ToviApp* handle) { return !handle->_released; });
            if (next == handles.end()) break;
            (*next)->release_dds(dropped);
        }
        BaseController::shutdown_all();
    }
    // Their listeners' callables may run Python code now (a __del__ that drops
    // another handle finds it released already).
    dropped.clear();
}

void ToviApp::after_fork_in_child() {
    core_mutex = new std::recursive_mutex;
    forget_inherited_handles();
    ToviUtils::detail::skip_inherited_dds_teardown_at_exit();
}

void ToviApp::forget_inherited_handles() {
    for (ToviApp* handle : live_handles()) {
        if (!handle->_owner.is_this_process() && !handle->_shut_down) handle->forget_parent_state();
    }
}

bool ToviApp::check_bridge_connection() {
    _owner.ensure_this_process(kInheritedHandle);
    return _register_app_client != nullptr && _register_app_client->is_ready();
}

py::object ToviApp::enable_controller(std::string ctlr_name) {
    _owner.ensure_this_process(kInheritedHandle);
    CoreLock lock = lock_core();
    if (!contains(available_controllers, ctlr_name)) {
        throw not_recognized(ctlr_name);
    }
    if (!contains(_allowed_controllers, ctlr_name)) {
        throw ToviControllerException(
            (boost::format(
                 "Application does not have permissions to access the '%1%' controller.") %
             ctlr_name)
                .str());
    }
    if (!controller_factory::can_build(ctlr_name)) {
        // Granted, but this SDK has no controller for it: asking the bridge to
        // enable it would only leave it enabled there for nobody.
        throw not_recognized(ctlr_name);
    }
    if (_active_controllers.count(ctlr_name)) {
        TOVI_LOG(warning, kChannel)
            << "Controller '" << ctlr_name << "' already enabled, 'None' returned.";
        return py::object();
    }

    EnableServClient::ResponseTypePtr reply;
    if (_enable_serv_client) {
        boost::shared_ptr<EnableServiceReq> request(new EnableServiceReq());
        request->app_id(_app_id);
        request->app_token(_app_token);
        request->serv_name(ctlr_name);
        ToviUtils::detail::ScopedGilRelease unlocked;
        reply = _enable_serv_client->call(request);
    }
    if (!reply) {
        throw ToviControllerException("Could not connect with the 'Enabling Service' Service");
    }
    if (!reply->result()) {
        throw ToviControllerException(
            (boost::format("%1%: %2%") % static_cast<unsigned>(reply->error()) % reply->error_msg())
                .str());
    }
    const json extra_info = parse_extra_info(reply->extra_info());

    BaseControllerPtr controller;
    py::object ret_obj;
    if (!create_controller(ctlr_name, controller, ret_obj, extra_info)) {
        throw not_recognized(ctlr_name);
    }
    _active_controllers[ctlr_name] = controller;
    TOVI_LOG(info, kChannel) << "Controller '" << ctlr_name << "' enabled";
    return ret_obj;
}

bool ToviApp::create_controller(const std::string& ctlr_name, BaseControllerPtr& controller,
                                py::object& ret_obj, const json& extra_info) {
    const controller_factory::ControllerArgs args{_app_id, _dds_participant, _comm_server_mode,
                                                  extra_info};
    return controller_factory::build(ctlr_name, args, controller, ret_obj);
}

ToviApp* register_app(std::string app_id, bool dev_mode, uint32_t domain_id, bool log_to_file,
                      std::string log_folder) {
    if (app_id == COMM_SERVER_MODE_APP_NAME) {
        throw ToviInvalidAppNameException("'comm_server_mode' is a reserved app id");
    }
    check_app_id(app_id);
    CoreLock lock = lock_core();
    ToviApp::forget_inherited_handles();
    if (tovi_app_obj && tovi_app_obj->is_comm_server_mode()) {
        throw ToviApplicationException("Tovi in comm server mode");
    }
    if (tovi_app_obj) throw ToviApplicationException("Tovi App already created");
    ToviApp* handle =
        new ToviApp(std::move(app_id), dev_mode, domain_id, log_to_file, std::move(log_folder));
    tovi_app_obj = handle;
    TOVI_LOG(info, kChannel) << "Tovi App created";
    return handle;
}

ToviApp* register_comm_server_mode(bool dev_mode, uint32_t domain_id) {
    CoreLock lock = lock_core();
    ToviApp::forget_inherited_handles();
    if (tovi_app_obj && tovi_app_obj->is_comm_server_mode()) {
        throw ToviCommServerModeException("Tovi Communication Server mode already enabled");
    }
    if (tovi_app_obj) throw ToviCommServerModeException("Tovi Running in Application Mode");
    ToviApp* handle = new ToviApp(dev_mode, domain_id);
    tovi_app_obj = handle;
    TOVI_LOG(info, kChannel) << "Tovi Communication Server mode enabled";
    return handle;
}

void deregister_comm_server_mode(py::object handler_obj) {
    // No core lock: the handler's Python code runs inside, and may register.
    static const char* const kNotEnabled = "Tovi Communication Server mode not enabled";
    if (!tovi_app_obj || !tovi_app_obj->is_comm_server_mode()) {
        throw ToviCommServerModeException(kNotEnabled);
    }
    if (!PyObject_HasAttrString(handler_obj.ptr(), "_get_app_token")) {
        throw ToviCommServerModeException("Argument must be the Tovi handler previously created");
    }
    // Out-of-range values are refused (OverflowError), never truncated into a match.
    const int32_t token = py::extract<int32_t>(handler_obj.attr("_get_app_token")());
    // The handler's code may have dropped the handle meanwhile.
    if (!tovi_app_obj || !tovi_app_obj->is_comm_server_mode()) {
        throw ToviCommServerModeException(kNotEnabled);
    }
    if (token != tovi_app_obj->get_app_token()) {
        throw ToviCommServerModeException("Argument must be the previously created Tovi handler");
    }
    tovi_app_obj = nullptr;
}

bool ToviApp::attach_log_sink() {
    // A burst of records must not collapse to its latest one.
    _toviapplog_publisher = _dds_participant->create_publisher<LogRecordPubSubType>(
        kLogTopicPrefix + _app_id, ddsinterface::config_publisher::KEEP_BURST);
    if (!_toviapplog_publisher) return false;
    ToviLogging::add_dds_logger(_toviapplog_publisher);
    return true;
}

void ToviApp::detach_log_sink() {
    if (!_toviapplog_publisher) return;
    // By publisher, not by the process-wide slot: after deregister_comm_server_mode
    // a newer handle may own the slot, and its sink must stay attached.
    ToviLogging::remove_dds_logger(std::exchange(_toviapplog_publisher, nullptr));
}
