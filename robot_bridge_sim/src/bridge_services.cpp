/*
 * Serves application registration and controller enabling. Each service has up to two servers, the
 * primary in slot 0 and a second in slot 1. Handlers::start opens one through open, which wires
 * the request and reply printers and handle around a decision function (registration or enabling).
 * handle lets the service's script decide first (ignore, delay or refuse) and otherwise runs the
 * decision. The registry _apps is shared by the servers' worker threads under _apps_mutex, and the
 * hooks run once a decision is made, outside that lock.
 */
#include "bridge_services.hpp"

#include "names.hpp"
#include "sample_json_gen.hpp"
#include "service_events.hpp"
#include "service_server.hpp"

#include <algorithm>
#include <sstream>

namespace robot_bridge_sim {

namespace {

using RegisterServer = ServiceServer<RegisterAppReqPubSubType, RegisterAppRespPubSubType>;
using EnableServer = ServiceServer<EnableServiceReqPubSubType, EnableServiceRespPubSubType>;

const char* const kPrimary = "primary";
const char* const kSecond = "second";

// Only result, error and error_msg are set; the reply's other fields keep what they had.
template <class Reply>
void refuse(Reply& reply, uint8_t error, const std::string& text) {
    reply.result(false);
    reply.error(error);
    reply.error_msg(text);
}

// permissions is a list of names split on whitespace, matched whole: "arm gripper" permits
// "gripper" but not "grip", and an empty list permits nothing.
bool permitted(const std::string& permissions, const std::string& controller) {
    std::istringstream words(permissions);
    std::string name;
    while (words >> name) {
        if (name == controller) return true;
    }
    return false;
}

}  // namespace

// On false, service is left as it was.
bool parse_service(const std::string& text, Service& service) {
    if (text == "register" || text == names::kRegisterService) {
        service = Service::register_app;
    } else if (text == "enable" || text == names::kEnableService) {
        service = Service::enable;
    } else {
        return false;
    }
    return true;
}

// Every value other than register_app names the enabling service.
const char* service_name(Service service) {
    return service == Service::register_app ? names::kRegisterService : names::kEnableService;
}

// Slot 0 holds the primary server, slot 1 the second one.
struct BridgeServices::Servers {
    std::unique_ptr<RegisterServer> registration[2];
    std::unique_ptr<EnableServer> enabling[2];
};

// The handlers; they run on the worker threads of the servers.
struct Handlers {
    template <class Call, class Decide>
    static Answer handle(BridgeServices& b, Service service, const char* server, Call& call,
                         Decide decide) {
        const auto& req = call.request;
        const std::string name = service_name(service);
        const std::string head = name + " #" + std::to_string(req.request_id());
        Answer answer;
        // Every answer starts with the configured reply delay; a scripted delay step adds its own
        // on top of it.
        answer.delay = std::chrono::milliseconds(b._config.services.reply_delay_ms);
        // Each request consumes at most one scripted step; once the script is empty, every request
        // is decided normally.
        if (auto step = b.script(service).next()) {
            switch (step->kind) {
                case ScriptStep::Kind::ignore:
                    b._events.emit(
                        "no_reply",
                        {{"service", name}, {"server", server}, {"request_id", req.request_id()}},
                        head + ": left without a reply (scripted)");
                    // No decision runs, so the registry and the hooks stay untouched, and the
                    // request is left unanswered.
                    answer.reply = false;
                    return answer;
                case ScriptStep::Kind::delay: {
                    // Decided now, sent later from the timer thread.
                    decide(req, call.reply);
                    // The decision is made now on this worker thread, against the registry as it
                    // stands; only the send waits, on _later's thread, for the reply delay plus
                    // the step's delay.
                    auto later = call.later();
                    b._later.after(answer.delay + step->delay, [later] { later->send(); });
                    return answer;
                }
                case ScriptStep::Kind::refuse:
                    // A scripted refusal skips decide, so nothing is registered, enabled or
                    // hooked.
                    refuse(call.reply, step->refusal.error, step->refusal.error_msg);
                    return answer;
            }
        }
        decide(req, call.reply);
        return answer;
    }

    // Checks run in this order: reserved id, configured refusal, then room in the registry.
    // Permissions come from the communication-server setting, else the app's own entry, else the
    // default.
    static void registration(BridgeServices& b, const RegisterAppReq& req, RegisterAppResp& reply) {
        const RegistrationConfig& cfg = b._config.registration;
        const std::string& id = req.app_id();
        switch (req.action()) {
            case REGISTER:
            case ENABLE_COMM_SERVER: {
                const bool comm_server = req.action() == ENABLE_COMM_SERVER;
                if (!comm_server && id == names::kCommServerAppId) {
                    return refuse(reply, error_code::kReservedAppId,
                                  "'" + id + "' is reserved for the communication server");
                }
                auto refusal = cfg.refuse.find(id);
                if (refusal != cfg.refuse.end()) {
                    return refuse(reply, refusal->second.error, refusal->second.error_msg);
                }
                auto own = cfg.app_permissions.find(id);
                const std::string& permissions = comm_server ? cfg.comm_server_permissions
                                                 : own != cfg.app_permissions.end()
                                                     ? own->second
                                                     : cfg.permissions;
                {
                    std::lock_guard<std::mutex> lock(b._apps_mutex);
                    // A registration under a known id replaces it: an application
                    // that died without deregistering may start again.
                    if (b._apps.count(id) == 0 && b._apps.size() >= cfg.max_apps) {
                        return refuse(reply, error_code::kTooManyApps,
                                      "Too many registered applications");
                    }
                    // The new token replaces the old one, so a deregistration that still carries
                    // the old token is refused.
                    b._apps[id] = {req.app_token(), permissions, comm_server};
                }
                reply.result(true);
                reply.permissions(permissions);
                // The hook runs after the lock is released, so it may call is_registered without
                // deadlocking on the non-recursive mutex.
                b._hooks.registered(id);
                return;
            }
            case DEREGISTER: {
                {
                    std::lock_guard<std::mutex> lock(b._apps_mutex);
                    auto it = b._apps.find(id);
                    // A wrong token gets the same refusal as an unknown id.
                    if (it == b._apps.end() || it->second.token != req.app_token()) {
                        return refuse(reply, error_code::kNotRegistered,
                                      "Application '" + id + "' is not registered");
                    }
                    b._apps.erase(it);
                }
                reply.result(true);
                b._hooks.deregistered(id);
                return;
            }
        }
        // Reached only by an action value that none of the cases handles.
        refuse(reply, error_code::kUnknownAction,
               "Unknown action " + std::to_string(static_cast<uint32_t>(req.action())));
    }

    static void enabling(BridgeServices& b, const EnableServiceReq& req, EnableServiceResp& reply) {
        const std::string& id = req.app_id();
        const std::string& controller = req.serv_name();
        BridgeServices::App app;
        {
            std::lock_guard<std::mutex> lock(b._apps_mutex);
            auto it = b._apps.find(id);
            if (it == b._apps.end() || it->second.token != req.app_token()) {
                return refuse(reply, error_code::kNotRegistered,
                              "Application '" + id + "' is not registered");
            }
            // A copy, so the checks below run without holding the registry lock.
            app = it->second;
        }
        // An enabling request is checked in this order: registered with this token, controller
        // known to a module, permitted, not refused by configuration.
        auto module = std::find_if(b._modules.begin(), b._modules.end(),
                                   [&](const auto& m) { return m->controller() == controller; });
        if (module == b._modules.end()) {
            return refuse(reply, error_code::kUnknownController,
                          "Unknown controller '" + controller + "'");
        }
        if (!permitted(app.permissions, controller)) {
            return refuse(
                reply, error_code::kNotPermitted,
                "Application '" + id + "' may not use the '" + controller + "' controller");
        }
        const EnablingConfig& cfg = b._config.enabling;
        auto refusal = cfg.refuse.find(controller);
        if (refusal != cfg.refuse.end()) {
            return refuse(reply, refusal->second.error, refusal->second.error_msg);
        }
        // Configured text for this controller replaces the module's document, which is otherwise
        // sent as dumped JSON.
        auto text = cfg.extra_info_text.find(controller);
        reply.result(true);
        reply.extra_info(text != cfg.extra_info_text.end() ? text->second
                                                           : (*module)->document().dump());
        b._hooks.enabled(id, controller);
    }

    // The callbacks capture b by reference; ~BridgeServices calls stop, which destroys the servers
    // before the members those callbacks reach.
    template <class Server, class Decide>
    static std::unique_ptr<Server> open(BridgeServices& b, Service service, const char* server,
                                        eprosima::fastdds::dds::DomainParticipant* participant,
                                        Decide decide) {
        using Request = typename Server::Request;
        using Reply = typename Server::Reply;
        auto s = std::make_unique<Server>(
            participant, service_name(service), b._events, b._peers,
            [&b, service, server](const Request& req, const Requester& from) {
                print_request(b._events, service_name(service), server, req, from.name);
            },
            [&b, service, server, decide](typename Server::Call& call) {
                // Binds b so that handle sees a decision that takes only the request and the
                // reply.
                return handle(b, service, server, call,
                              [&](const Request& q, Reply& r) { decide(b, q, r); });
            },
            [&b, service, server](const Request& req, const Requester& from, const Reply& reply,
                                  const Delivery& d) {
                print_reply(b._events, service_name(service), server, req, from.name, reply, d);
            },
            std::chrono::milliseconds(b._config.services.reply_hold_ms));
        // A server that failed to open is discarded, which leaves its slot empty.
        if (!s->ok()) return nullptr;
        return s;
    }

    // False both when the slot is already taken and when opening fails; start turns either case,
    // for slot 0, into an exception.
    static bool start(BridgeServices& b, Service service, int which,
                      eprosima::fastdds::dds::DomainParticipant* participant) {
        const char* server = which == 0 ? kPrimary : kSecond;
        if (service == Service::register_app) {
            auto& slot = b._servers->registration[which];
            if (slot) return false;
            slot = open<RegisterServer>(b, service, server, participant, registration);
            return slot != nullptr;
        }
        auto& slot = b._servers->enabling[which];
        if (slot) return false;
        slot = open<EnableServer>(b, service, server, participant, enabling);
        return slot != nullptr;
    }
};

BridgeServices::BridgeServices(const Config& config, const RobotModules& modules, Events& events,
                               Peers& peers, TaskThread& later, Hooks hooks)
    : _config(config),
      _modules(modules),
      _events(events),
      _peers(peers),
      _later(later),
      _hooks(std::move(hooks)),
      _servers(std::make_unique<Servers>()) {}

BridgeServices::~BridgeServices() {
    stop();
}

// Registration opens first; if enabling then fails, the registration server stays open until stop.
void BridgeServices::start(eprosima::fastdds::dds::DomainParticipant* participant) {
    for (Service s : {Service::register_app, Service::enable}) {
        if (!Handlers::start(*this, s, 0, participant)) {
            throw std::runtime_error(std::string("cannot serve ") + service_name(s));
        }
    }
}

bool BridgeServices::start_second(Service service,
                                  eprosima::fastdds::dds::DomainParticipant* participant) {
    return Handlers::start(*this, service, 1, participant);
}

bool BridgeServices::stop_second(Service service) {
    if (service == Service::register_app) {
        // The comma expression resets the server and then yields true.
        return _servers->registration[1] ? (_servers->registration[1].reset(), true) : false;
    }
    return _servers->enabling[1] ? (_servers->enabling[1].reset(), true) : false;
}

void BridgeServices::stop() {
    // For each service the second server goes before the primary one.
    for (int i : {1, 0}) {
        _servers->registration[i].reset();
        _servers->enabling[i].reset();
    }
}

// Index 0 is registration and 1 is enabling, the same order status reports.
ServiceScript& BridgeServices::script(Service service) {
    return _scripts[service == Service::register_app ? 0 : 1];
}

bool BridgeServices::is_registered(const std::string& app_id) const {
    std::lock_guard<std::mutex> lock(_apps_mutex);
    return _apps.count(app_id) != 0;
}

// Only the registry is copied under the lock; the script sizes and the second-server flags are
// read after it is released.
Json BridgeServices::status() const {
    Json apps = Json::object();
    {
        std::lock_guard<std::mutex> lock(_apps_mutex);
        for (const auto& [id, app] : _apps) {
            apps[id] = {{"token", app.token},
                        {"permissions", app.permissions},
                        {"comm_server", app.comm_server}};
        }
    }
    return {{"apps", apps},
            {"scripted_steps",
             {{names::kRegisterService, _scripts[0].size()},
              {names::kEnableService, _scripts[1].size()}}},
            {"second_servers",
             {{names::kRegisterService, _servers->registration[1] != nullptr},
              {names::kEnableService, _servers->enabling[1] != nullptr}}}};
}

}  // namespace robot_bridge_sim
