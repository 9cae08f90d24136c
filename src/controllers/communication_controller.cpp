/*
 * Carries JSON messages and commands between applications and a communication server over DDS, for
 * Python callers. The constructor opens one of two endpoint sets. In server mode it subscribes to
 * messages from applications and holds clients that send messages and commands to them. In
 * application mode it publishes messages, subscribes to its own per-application topic and serves
 * commands on a per-application service. Inbound messages fill bounded inboxes that the listeners
 * pop, decode with json.loads and pass to Python callbacks, while CommunicationCommandListener
 * pulls pending commands and answers each with its callback's encoded result. _send_mutex and
 * _server_mutex keep DDS calls from overlapping release_endpoints, which nulls every endpoint so
 * that later calls return early.
 */
#include "controllers/communication_controller.hpp"

#include <boost/format.hpp>
#include <boost/python.hpp>

#include <chrono>
#include <thread>

#include "dds_names/dds_names.hpp"
#include "dds_participant.hpp"
#include "exceptions/tovi_exception.hpp"
#include "logger/logger.hpp"
#include "python_runtime.hpp"

namespace py = boost::python;

namespace {

const char* const kChannel = "ToviLib";
// With app_id "a1" this gives "CommMsgFromApp_Out_<a1>".
const char* const kMsgFromAppOutFormat = "CommMsgFromApp_Out_<%1%>";
// With app_id "a1" this gives "CommCommand_In_<a1>".
const char* const kCommandInFormat = "CommCommand_In_<%1%>";
const char* const kNoBridgeResponse = "Not response received from DDS Bridge";
// Messages that arrive while the endpoints settle are not queued.
const auto kSettle = std::chrono::milliseconds(300);

std::string formatted(const char* format, const std::string& value) {
    return (boost::format(format) % value).str();
}

// Passes a non-null endpoint through unchanged and otherwise throws with the given text.
template <class Endpoint>
Endpoint* required(Endpoint* endpoint, const std::string& what) {
    if (!endpoint) throw ToviCommunicationException(what);
    return endpoint;
}

// The endpoints keep their sample buffers at the type's maximum size: Fast
// DDS cannot write a longer sample, and it would be lost without a word.
template <class Sample>
void ensure_fits(const Sample& sample, const char* what) {
    // Both sizes come from the generated type at alignment offset 0.
    const size_t size = Sample::getCdrSerializedSize(sample, 0);
    const size_t limit = Sample::getMaxCdrSerializedSize(0);
    // Throwing here turns a sample that DDS would drop into an error the caller can see.
    if (size > limit) {
        throw ToviCommunicationException(
            (boost::format("%1% too long to send: %2% bytes encoded, at most %3%") % what % size %
             limit)
                .str());
    }
}

}  // namespace

// ---- listeners ------------------------------------------------------------

CommunicationMsgListener::CommunicationMsgListener(BaseController* ctrl_ptr, CommMsgInbox& source,
                                                   const py::object& pyjson,
                                                   const py::object& callback, int req_num_params)
    : BaseListener(ctrl_ptr, callback, req_num_params, true), _source(source), _pyjson(pyjson) {}

// Pops at most one message per call; any further messages wait for the next check.
void CommunicationMsgListener::check() {
    CommMsgInbox::Ptr message;
    // Off its queue before decoding: a text that does not decode is lost alone.
    if (!_source.pop(message)) return;
    const py::str text(message->message().data(), message->message().size());
    // A json.loads error propagates out of check after the message has already been removed.
    deliver(*message, _pyjson.attr("loads")(text));
}

CommunicationMsgFromServerListener::CommunicationMsgFromServerListener(
    CommunicationController* ctrl_ptr, const py::object& callback)
    : CommunicationMsgListener(ctrl_ptr, ctrl_ptr->msgs_from_server(), ctrl_ptr->pyjson(), callback,
                               1) {}

void CommunicationMsgFromServerListener::deliver(const CommMsgSimple&, const py::object& decoded) {
    _callback->call(decoded);
}

CommunicationMsgFromAppListener::CommunicationMsgFromAppListener(CommunicationController* ctrl_ptr,
                                                                 const py::object& callback)
    : CommunicationMsgListener(ctrl_ptr, ctrl_ptr->msgs_from_app(), ctrl_ptr->pyjson(), callback,
                               2) {}

void CommunicationMsgFromAppListener::deliver(const CommMsgSimple& message,
                                              const py::object& decoded) {
    const py::str app_id(message.app_id().data(), message.app_id().size());
    _callback->call(app_id, decoded);
}

CommunicationCommandListener::CommunicationCommandListener(CommunicationController* ctrl_ptr)
    : BaseListener(ctrl_ptr, py::object(), 0, false), _controller(*ctrl_ptr) {}

void CommunicationCommandListener::add_command_callback(const std::string& command,
                                                        const py::object& callback) {
    // Builds the exception so that both duplicate checks throw the same text.
    const auto already = [&command] {
        return ToviCommCommandAlreadyRegistered(
            (boost::format("Command %1% already registered") % command).str());
    };
    // The early check avoids building a PythonCallback for a name that is already taken.
    if (_callbacks.count(command)) throw already();
    PythonCallbackPtr checked(new PythonCallback(callback, 1));
    // The check ran Python code: another thread may have registered it meanwhile.
    if (!_callbacks.emplace(command, checked).second) throw already();
}

// Handles at most one pending request per call.
void CommunicationCommandListener::check() {
    const CommunicationController::CommandServer::RequestTypePtr request =
        _controller.pending_command();
    if (!request) return;
    auto response = boost::make_shared<CommRequestResp>();
    const auto found = _callbacks.find(request->command());
    // An unknown command is answered at once with an error rather than being left unanswered.
    if (found == _callbacks.end()) {
        response->error(comm_error::kCommandNotRegistered);
        _controller.respond_command(request, response);
        return;
    }
    try {
        const PythonCallbackPtr callback = found->second;  // alive even if the map changes
        const std::string& text = request->message();
        // A decode failure, a callback error, an encode failure or an oversized result all lead to
        // the catch below.
        const py::object argument = _controller.decode(text);
        response->response(_controller.encode(callback->call_ret(argument)));
        ensure_fits(*response, "Command result");
        response->result(true);
    } catch (...) {
        // The requester gets its answer now instead of waiting out its call;
        // the error still reaches the application's poll.
        response->result(false);
        response->error(comm_error::kCommandFailed);
        // The response is cleared so that a failed reply carries no partial result.
        response->response(std::string());
        _controller.respond_command(request, response);
        // Rethrown after responding, so the requester has an answer and the application's poll
        // still sees the error.
        throw;
    }
    // The success path responds exactly once, after result is set.
    _controller.respond_command(request, response);
}

// ---- controller -----------------------------------------------------------

CommunicationController::CommunicationController(std::string app_id,
                                                 ddsinterface::DDSParticipantPtr dds_participant,
                                                 bool comm_server_mode, const json& extra_info)
    : BaseController(std::move(app_id), std::move(dds_participant), comm_server_mode, extra_info),
      _dds_pub_msgfromapp_in(nullptr),
      _dds_sub_msgfromapp_out(nullptr),
      _msgs_from_app(_msgfromapp_mutex, COMM_QUEUE_CAPACITY),
      _dds_cli_msgfromserver_in(nullptr),
      _dds_sub_msgfromserver_out(nullptr),
      _msgs_from_server(_msgfromserver_mutex, COMM_QUEUE_CAPACITY),
      _dds_ser_commfromserver_out(nullptr),
      _dds_cli_commfromserver_in(nullptr) {
    // Imported while the caller holds the GIL; used by encode, decode and the listeners.
    _pyjson = py::import("json");
    try {
        if (_comm_server_mode) {
            open_server_mode();
        } else {
            open_application_mode();
        }
    } catch (...) {
        // No destructor runs: nothing opened may keep calling into this object.
        release_endpoints();
        throw;
    }
    {
        ToviUtils::detail::ScopedGilRelease unlocked;
        // The GIL is released during the 300 ms wait, so other Python threads run.
        std::this_thread::sleep_for(kSettle);
    }
    // Runs after the settle wait, which opens the inbound topics gated with Gate::when_ready.
    set_ready();
}

void CommunicationController::open_server_mode() {
    // Both inboxes are subscribed with the same KEEP_BURST setting.
    const uint32_t keep_burst = ddsinterface::config_subscriber::KEEP_BURST;
    _dds_sub_msgfromapp_out = required(
        open_inbound<CommMsgSimplePubSubType>(DDS_COMMUNICATION_MSG_FROM_APP_OUT_TOPIC, keep_burst,
                                              _msgs_from_app, inbound::Gate::when_ready),
        "Could not create '" + DDS_COMMUNICATION_MSG_FROM_APP_OUT_TOPIC + "' DDS subscriber");
    // A client waits for its server: other Python threads may run meanwhile.
    ToviUtils::detail::ScopedGilRelease unlocked;
    _dds_cli_msgfromserver_in =
        _dds_participant->create_client<CommMsgReqPubSubType, CommMsgRespPubSubType>(
            DDS_COMMUNICATION_MSG_FROM_SERVER_IN_TOPIC, ddsinterface::config_client::DEFAULT);
    if (!_dds_cli_msgfromserver_in) {
        // Client failures raise ToviApplicationException, while those passed through required
        // raise ToviCommunicationException.
        throw ToviApplicationException("Could not create '" +
                                       DDS_COMMUNICATION_MSG_FROM_SERVER_IN_TOPIC + "' DDS client");
    }
    _dds_cli_commfromserver_in =
        _dds_participant->create_client<CommRequestReqPubSubType, CommRequestRespPubSubType>(
            DDS_COMMUNICATION_COMMAND_IN_TOPIC, ddsinterface::config_client::DEFAULT);
    if (!_dds_cli_commfromserver_in) {
        throw ToviApplicationException("Could not create '" + DDS_COMMUNICATION_COMMAND_IN_TOPIC +
                                       "' DDS client");
    }
}

void CommunicationController::open_application_mode() {
    _dds_pub_msgfromapp_in = required(
        _dds_participant->create_publisher<CommMsgSimplePubSubType>(
            DDS_COMMUNICATION_MSG_FROM_APP_IN_TOPIC, ddsinterface::config_publisher::WAIT_ACK),
        "Could not create '" + DDS_COMMUNICATION_MSG_FROM_APP_IN_TOPIC + "' DDS publisher");
    // The topic is unique to this application, e.g. "CommMsgFromApp_Out_<a1>" for app "a1".
    _msgfromserver_out_topic = formatted(kMsgFromAppOutFormat, _app_id);
    _dds_sub_msgfromserver_out =
        required(open_inbound<CommMsgSimplePubSubType>(
                     _msgfromserver_out_topic, ddsinterface::config_subscriber::KEEP_BURST,
                     _msgs_from_server, inbound::Gate::when_ready),
                 "Could not create '" + _msgfromserver_out_topic + "' DDS subscriber");
    // Stored because release_endpoints deletes the server by this same name.
    _commfromserver_out_service = formatted(kCommandInFormat, _app_id);
    // SYNC_SERVER: requests are pulled with get_pending_request and answered with
    // respond_sync_service.
    _dds_ser_commfromserver_out = required(
        _dds_participant->create_server<CommRequestReqPubSubType, CommRequestRespPubSubType>(
            _commfromserver_out_service, ddsinterface::config_server::SYNC_SERVER),
        "Could not create '" + _commfromserver_out_service + "' DDS server");
}

CommunicationController::~CommunicationController() {
    // Deleting a client or a publisher can wait on Fast DDS threads.
    ToviUtils::detail::ScopedGilRelease unlocked;
    release_endpoints();
}

void CommunicationController::release_endpoints() {
    // In a process that does not own the endpoints, nothing is deleted and the base release is
    // skipped as well.
    if (!owned_by_this_process()) return;
    {
        // Holding both locks means no send and no server call can run while endpoints are deleted;
        // every other site takes only one of them.
        std::lock_guard<std::mutex> send_lock(_send_mutex);
        std::lock_guard<std::mutex> server_lock(_server_mutex);
        // Without a participant nothing is deleted, but the pointers are still nulled below.
        const ddsinterface::DDSParticipantPtr dds_participant = participant();
        if (dds_participant) {
            if (_dds_pub_msgfromapp_in)
                dds_participant->delete_publisher(DDS_COMMUNICATION_MSG_FROM_APP_IN_TOPIC);
            if (_dds_cli_msgfromserver_in)
                dds_participant->delete_client(DDS_COMMUNICATION_MSG_FROM_SERVER_IN_TOPIC);
            if (_dds_cli_commfromserver_in)
                dds_participant->delete_client(DDS_COMMUNICATION_COMMAND_IN_TOPIC);
            if (_dds_ser_commfromserver_out)
                dds_participant->delete_server(_commfromserver_out_service);
        }
        // After this, send and server calls see null endpoints and return early.
        _dds_pub_msgfromapp_in = nullptr;
        _dds_cli_msgfromserver_in = nullptr;
        _dds_cli_commfromserver_in = nullptr;
        _dds_ser_commfromserver_out = nullptr;
        // The subscribers go with the base's inbound topics.
        _dds_sub_msgfromapp_out = nullptr;
        _dds_sub_msgfromserver_out = nullptr;
    }
    BaseController::release_endpoints();
}

void CommunicationController::check_listeners_internal() {
    const struct {
        CommMsgInbox& inbox;
        const char* what;
    } queues[] = {{_msgs_from_app, "applications"}, {_msgs_from_server, "the server"}};
    for (const auto& queue : queues) {
        // A non-zero count is logged together with the inbox capacity.
        if (const uint64_t dropped = queue.inbox.take_dropped()) {
            TOVI_LOG(warning, kChannel)
                << "Queue of messages from " << queue.what << " full (" << queue.inbox.capacity()
                << "): " << dropped << " messages dropped";
        }
    }
}

void CommunicationController::assert_comm_server_mode() const {
    if (!_comm_server_mode)
        throw ToviNotInCommServerMode(
            "This function can only be called in Communication Server Mode");
}

void CommunicationController::assert_not_comm_server_mode() const {
    if (_comm_server_mode)
        throw ToviInCommServerMode(
            "This function can only be called in NOT Communication Server Mode");
}

std::string CommunicationController::encode(const py::object& value) const {
    // Any value that json.dumps rejects raises its Python error here.
    const py::object text = _pyjson.attr("dumps")(value);
    return py::extract<std::string>(text)();
}

py::object CommunicationController::decode(const std::string& text) const {
    // The explicit length keeps the whole std::string, including embedded null bytes.
    return _pyjson.attr("loads")(py::str(text.data(), text.size()));
}

boost::shared_ptr<CommMsgSimple> CommunicationController::msgfromapp_get_data() {
    CommMsgInbox::Ptr message;
    // Leaves message null when the inbox is empty, so callers get a null pointer.
    _msgs_from_app.pop(message);
    return message;
}

boost::shared_ptr<CommMsgSimple> CommunicationController::msgfromserver_get_data() {
    CommMsgInbox::Ptr message;
    _msgs_from_server.pop(message);
    return message;
}

CommunicationController::CommandServer::RequestTypePtr CommunicationController::pending_command() {
    ensure_owned_by_this_process();
    std::lock_guard<std::mutex> lock(_server_mutex);
    // Returns an empty pointer after shutdown, or when no server was opened, as in server mode.
    if (!participant() || !_dds_ser_commfromserver_out) return {};
    return _dds_ser_commfromserver_out->get_pending_request();
}

void CommunicationController::respond_command(const CommandServer::RequestTypePtr& request,
                                              const CommandServer::ResponseTypePtr& response) {
    std::lock_guard<std::mutex> lock(_server_mutex);
    // Silently skipped once the endpoints are released, so the late response is discarded.
    if (!participant() || !_dds_ser_commfromserver_out) return;
    _dds_ser_commfromserver_out->respond_sync_service(request, response);
}

void CommunicationController::send_msg(const py::dict& data) {
    assert_not_comm_server_mode();
    auto message = boost::make_shared<CommMsgSimple>();
    // Encoded and size-checked while the GIL is still held, because encode calls into Python.
    message->message(encode(data));
    message->app_id(_app_id);
    ensure_fits(*message, "Message");
    ensure_owned_by_this_process();
    // The acknowledgement wait can take up to a second.
    ToviUtils::detail::ScopedGilRelease unlocked;
    // The lock is taken after the GIL is released, so a thread blocked here never holds the GIL.
    std::lock_guard<std::mutex> lock(_send_mutex);
    // After release_endpoints the message is dropped without an error.
    if (!participant() || !_dds_pub_msgfromapp_in) return;
    _dds_pub_msgfromapp_in->publish(message);
}

void CommunicationController::create_incoming_msg_listener(const py::object& callback) {
    assert_not_comm_server_mode();
    add_listener("__incoming_msg",
                 BaseListenerPtr(new CommunicationMsgFromServerListener(this, callback)));
}

void CommunicationController::register_command(const std::string& command,
                                               const py::object& callback) {
    assert_not_comm_server_mode();
    // Created on first use; every later command is added to the same listener.
    if (!_command_listener) {
        _command_listener.reset(new CommunicationCommandListener(this));
        add_listener("__command", _command_listener);
    }
    _command_listener->add_command_callback(command, callback);
}

void CommunicationController::server_create_incoming_msg_listener(const py::object& callback) {
    assert_comm_server_mode();
    add_listener("__server_incoming_msg",
                 BaseListenerPtr(new CommunicationMsgFromAppListener(this, callback)));
}

void CommunicationController::server_send_msg(const std::string& app_id, const py::dict& data) {
    assert_comm_server_mode();
    auto request = boost::make_shared<CommMsgReq>();
    request->app_id(app_id);
    request->message(encode(data));
    ensure_fits(*request, "Message");
    ensure_owned_by_this_process();
    boost::shared_ptr<CommMsgResp> reply;
    {
        ToviUtils::detail::ScopedGilRelease unlocked;
        std::lock_guard<std::mutex> lock(_send_mutex);
        // A released client leaves reply null, which is reported as no bridge response.
        if (participant() && _dds_cli_msgfromserver_in)
            reply = _dds_cli_msgfromserver_in->call(request);
    }
    if (!reply) throw ToviCommunicationException(kNoBridgeResponse);
    if (reply->result()) return;
    // kAppNotRegistered gets its own exception type; every other error is reported generically.
    if (reply->error() == comm_error::kAppNotRegistered)
        throw ToviCommNotRegisteredApp((boost::format("App '%1%' not registered") % app_id).str());
    throw ToviCommunicationException("Could not send message to app");
}

py::object CommunicationController::server_command_request(const std::string& app_id,
                                                           const std::string& command,
                                                           const py::dict& data) {
    assert_comm_server_mode();
    auto request = boost::make_shared<CommRequestReq>();
    request->app_id(app_id);
    request->command(command);
    request->message(encode(data));
    ensure_fits(*request, "Command request");
    ensure_owned_by_this_process();
    boost::shared_ptr<CommRequestResp> reply;
    {
        ToviUtils::detail::ScopedGilRelease unlocked;
        std::lock_guard<std::mutex> lock(_send_mutex);
        if (participant() && _dds_cli_commfromserver_in)
            reply = _dds_cli_commfromserver_in->call(request);
    }
    if (!reply) throw ToviCommunicationException(kNoBridgeResponse);
    // On success the application's JSON reply is decoded back into a Python object.
    if (reply->result()) return decode(reply->response());
    switch (reply->error()) {
        case comm_error::kAppNotRegistered:
            throw ToviCommNotRegisteredApp(
                (boost::format("App '%1%' not registered") % app_id).str());
        case comm_error::kCommandNotRegistered:
            throw ToviCommNotRegisteredCommand(
                (boost::format("Command '%1%' not registered in app '%2%'") % command % app_id)
                    .str());
        case comm_error::kNoResponse:
            throw ToviCommunicationException("Not response received");
        default:
            throw ToviCommunicationException("Could not request command to app");
    }
}
