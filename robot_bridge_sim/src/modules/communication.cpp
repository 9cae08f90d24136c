// The relay between the applications and the communication server: messages
// of every application to the server, the server's messages and commands to
// one named application, and the command's reply back. Each registered
// application gets its own topic and command client while it is registered.
#include "module.hpp"

#include "CommMsgPubSubTypes.h"
#include "CommMsgSimplePubSubTypes.h"
#include "CommRequestPubSubTypes.h"

#include "../names.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace robot_bridge_sim {

namespace {

constexpr const char* kMsgFromAppIn = "CommMsgFromApp_In";
constexpr const char* kMsgFromAppOut = "CommMsgFromApp_Out";
constexpr const char* kMsgFromServerIn = "CommMsgFromServer_In";
constexpr const char* kCommandIn = "CommCommand_In";

// Reply codes of the two services.
constexpr uint8_t kAppNotRegistered = 1;
constexpr uint8_t kNoResponse = 3;

// An application's reply must reach the server within its client's one-second wait.
constexpr std::chrono::milliseconds kCommandTimeout{800};

std::string app_topic(const std::string& app_id) {
    return std::string(kMsgFromAppOut) + "_<" + app_id + ">";
}

std::string app_service(const std::string& app_id) {
    return std::string(kCommandIn) + "_<" + app_id + ">";
}

// Every message of a burst stays until each reader has it; a short heartbeat
// repairs what a full socket buffer dropped at once.
ddsplain::EndpointQos relay_qos() {
    ddsplain::EndpointQos q = robot_stream_qos();
    q.depth = 5000;
    return q;
}

using MsgWriter = ddsplain::Writer<CommMsgSimplePubSubType>;
using CommandClient = ServiceClient<CommRequestReqPubSubType, CommRequestRespPubSubType>;

struct AppEndpoints {
    std::unique_ptr<MsgWriter> messages;
    std::unique_ptr<CommandClient> commands;
};

Json message_json(const std::string& app_id, const std::string& message) {
    return {{"app_id", printable(app_id)}, {"message", printable(message)}};
}

class CommunicationModule : public RobotModule {
  public:
    CommunicationModule() : RobotModule("communication") {}

    void start(ModuleContext& ctx) override {
        _ctx = &ctx;
        Events& events = ctx.events;
        _to_server = ctx.writer<CommMsgSimplePubSubType>(kMsgFromAppOut, relay_qos());
        MsgWriter& to_server = *_to_server;
        std::atomic<uint64_t>& relayed = _to_server_count;
        _from_apps = ctx.reader<CommMsgSimplePubSubType>(
            kMsgFromAppIn,
            [&events, &to_server, &relayed](const CommMsgSimple& m) {
                const bool written = to_server.write(m);
                if (written) ++relayed;
                Json item = message_json(m.app_id(), m.message());
                item["written"] = written;
                events.record("comm_msg", kMsgFromAppIn, std::move(item),
                              "from app '" + printable(m.app_id()) + "' to the server" +
                                  (written ? "" : " (not written)"));
            },
            relay_qos());
        _messages = ctx.server<CommMsgReqPubSubType, CommMsgRespPubSubType>(
            kMsgFromServerIn,
            [this](auto& call) { return relay_message(call.request, call.reply); });
        _commands = ctx.server<CommRequestReqPubSubType, CommRequestRespPubSubType>(
            kCommandIn, [this](auto& call) { return relay_command(call); });
    }

  protected:
    void on_app_registered(const std::string& app_id) override {
        if (app_id == names::kCommServerAppId) return;
        bury_unused();
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_apps.count(app_id)) return;  // registered again: its endpoints stay
        }
        auto endpoints = std::make_shared<AppEndpoints>();
        try {
            endpoints->messages =
                _ctx->writer<CommMsgSimplePubSubType>(app_topic(app_id), relay_qos());
            endpoints->commands = _ctx->client<CommRequestReqPubSubType, CommRequestRespPubSubType>(
                app_service(app_id));
        } catch (const std::exception& e) {
            _ctx->events.emit("warning", {{"message", e.what()}, {"app_id", printable(app_id)}},
                              std::string("communication: ") + e.what());
            return;
        }
        std::lock_guard<std::mutex> lock(_mutex);
        _apps[app_id] = std::move(endpoints);
    }

    void on_app_left(const std::string& app_id) override {
        bury_unused();
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _apps.find(app_id);
        if (it == _apps.end()) return;
        // A service thread may still be using them: they go on the main thread, later.
        _retired.push_back(std::move(it->second));
        _apps.erase(it);
    }

    Json own_status() const override {
        std::lock_guard<std::mutex> lock(_mutex);
        Json apps = Json::array();
        for (const auto& entry : _apps) apps.push_back(printable(entry.first));
        return {{"relayed_apps", apps},
                {"relayed",
                 {{"to_server", _to_server_count.load()},
                  {"to_apps", _to_apps_count.load()},
                  {"commands", _commands_count.load()}}}};
    }

  private:
    std::shared_ptr<AppEndpoints> endpoints_of(const std::string& app_id) const {
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _apps.find(app_id);
        return it == _apps.end() ? nullptr : it->second;
    }

    // Main thread: endpoints of applications that left, once nothing uses them.
    void bury_unused() {
        std::vector<std::shared_ptr<AppEndpoints>> unused;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            for (auto it = _retired.begin(); it != _retired.end();) {
                if (it->use_count() == 1) {
                    unused.push_back(std::move(*it));
                    it = _retired.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    // Service thread.
    Answer relay_message(const CommMsgReq& request, CommMsgResp& reply) {
        const auto endpoints = endpoints_of(request.app_id());
        if (!endpoints) {
            reply.result(false);
            reply.error(kAppNotRegistered);
            return {};
        }
        CommMsgSimple message;
        message.app_id(request.app_id());
        message.message(request.message());
        reply.result(endpoints->messages->write(message));
        if (reply.result()) ++_to_apps_count;
        return {};
    }

    // Service thread. The reply goes when the application's reply comes, or
    // its wait ends.
    Answer relay_command(
        ServiceServer<CommRequestReqPubSubType, CommRequestRespPubSubType>::Call& call) {
        const auto endpoints = endpoints_of(call.request.app_id());
        if (!endpoints) {
            call.reply.result(false);
            call.reply.error(kAppNotRegistered);
            return {};
        }
        auto later = call.later();
        const int32_t id = endpoints->commands->call(
            call.request, kCommandTimeout,
            [later, &counter = _commands_count](const CommRequestResp* answer) {
                CommRequestResp& reply = later->reply();
                if (answer) {
                    ++counter;
                    reply.result(answer->result());
                    reply.error(answer->error());
                    reply.response(answer->response());
                } else {
                    reply.result(false);
                    reply.error(kNoResponse);
                }
                later->send();
            });
        if (id < 0) {
            later->reply().result(false);
            later->reply().error(kNoResponse);
            later->send();
        }
        return {};
    }

    ModuleContext* _ctx = nullptr;
    std::atomic<uint64_t> _to_server_count{0};
    std::atomic<uint64_t> _to_apps_count{0};
    std::atomic<uint64_t> _commands_count{0};  // answered by their application
    mutable std::mutex _mutex;
    std::map<std::string, std::shared_ptr<AppEndpoints>> _apps;
    std::vector<std::shared_ptr<AppEndpoints>> _retired;
    std::unique_ptr<MsgWriter> _to_server;
    std::unique_ptr<ddsplain::Reader<CommMsgSimplePubSubType>> _from_apps;
    std::unique_ptr<ServiceServer<CommMsgReqPubSubType, CommMsgRespPubSubType>> _messages;
    std::unique_ptr<ServiceServer<CommRequestReqPubSubType, CommRequestRespPubSubType>> _commands;
};

}  // namespace

std::unique_ptr<RobotModule> make_communication_module(const Json&) {
    return std::make_unique<CommunicationModule>();
}

}  // namespace robot_bridge_sim
