// The relay between the applications and the communication server: messages
// of every application to the server, the server's messages and commands to
// one named application, and the command's reply back. Each registered
// application gets its own topic and command client while it is registered.
#include "module.hpp"

#include "CommMsgPubSubTypes.h"
#include "CommMsgSimplePubSubTypes.h"
#include "CommRequestPubSubTypes.h"

#include "../names.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace robot_bridge_sim {

namespace {

// The topic the applications write their messages to; the relay reads it.
constexpr const char* kMsgFromAppIn = "CommMsgFromApp_In";
// The topic the relay writes to the server, and also the stem of each application's own topic.
constexpr const char* kMsgFromAppOut = "CommMsgFromApp_Out";
// The service the server calls to hand a message to one application.
constexpr const char* kMsgFromServerIn = "CommMsgFromServer_In";
// The service the server calls to send a command to one application, and also the stem of each
// application's own command service.
constexpr const char* kCommandIn = "CommCommand_In";

// Reply codes of the two services.
constexpr uint8_t kAppNotRegistered = 1;
// Returned when a command got no reply from its application within the relay's wait.
constexpr uint8_t kNoResponse = 3;

// An application's reply must reach the server within its client's one-second wait.
constexpr std::chrono::milliseconds kCommandTimeout{800};

// For example, app id nav gives CommMsgFromApp_Out_<nav>, angle brackets included.
std::string app_topic(const std::string& app_id) {
    return std::string(kMsgFromAppOut) + "_<" + app_id + ">";
}

// For example, app id nav gives CommCommand_In_<nav>.
std::string app_service(const std::string& app_id) {
    return std::string(kCommandIn) + "_<" + app_id + ">";
}

// Every message of a burst stays until each reader has it; a short heartbeat
// repairs what a full socket buffer dropped at once.
ddsplain::EndpointQos relay_qos() {
    // The robot stream settings, with the history raised to 5000 messages.
    ddsplain::EndpointQos q = robot_stream_qos();
    q.depth = 5000;
    return q;
}

// The hops of the relay that the control channel can script: a message to
// the server, a message to an application, a command on its way to the
// application, and the relay's reply to the server.
enum class Hop { to_server, to_app, command, reply };
// Indexed by the Hop values, so the two must stay in the same order. command() turns a name's
// index into a Hop, and status() labels each deque by its index.
constexpr const char* kHopNames[] = {"to_server", "to_app", "command", "reply"};

// One scripted effect. Only delay uses the delay field and only refuse uses code; none lets the
// passage through untouched.
struct Fault {
    enum class Kind { none, drop, delay, refuse } kind = Kind::none;
    std::chrono::milliseconds delay{0};
    uint8_t code = 0;
};

// What happens to the next passages through each hop.
class RelayScript {
  public:
    // The limit applies to each hop separately.
    static constexpr size_t kMaxSteps = 1000;

    // `count` passages (0: every one until reset).
    void add(Hop hop, Fault fault, int64_t count) {
        // A count of 0 is stored as left 0, which take never decrements. That step therefore holds
        // the front of its hop until clear().
        std::lock_guard<std::mutex> lock(_mutex);
        auto& steps = _steps[static_cast<size_t>(hop)];
        if (steps.size() >= kMaxSteps) throw UsageError("too many scripted steps");
        steps.push_back({fault, count});
    }
    Fault take(Hop hop) {
        std::lock_guard<std::mutex> lock(_mutex);
        auto& steps = _steps[static_cast<size_t>(hop)];
        if (steps.empty()) return {};
        // Later steps wait behind the front one. For example, drop 2 then delay 1 on one hop gives
        // two drops, one delay, then normal passages.
        const Fault fault = steps.front().fault;
        if (steps.front().left > 0 && --steps.front().left == 0) steps.pop_front();
        return fault;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(_mutex);
        for (auto& steps : _steps) steps.clear();
    }
    // Counts the queued steps for each hop, not the passages those steps have left.
    Json status() const {
        std::lock_guard<std::mutex> lock(_mutex);
        Json s = Json::object();
        for (size_t i = 0; i < _steps.size(); ++i) s[kHopNames[i]] = _steps[i].size();
        return s;
    }

  private:
    struct Step {
        Fault fault;
        int64_t left;
    };
    mutable std::mutex _mutex;
    std::array<std::deque<Step>, 4> _steps;
};

// Runs tasks at their time on a thread of its own (real time: a relay's
// delay is the network's, not the robot's clock).
class Delayer {
  public:
    // _thread is the last member, so the mutex, the condition, the task map and _stop already
    // exist when run starts.
    Delayer() : _thread([this] { run(); }) {}
    ~Delayer() { stop(); }

    // Tasks added after stop are discarded. Tasks with equal due times run in the order added,
    // since a multimap places an equal key after the existing ones.
    void after(std::chrono::milliseconds delay, std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_stop) return;
            _tasks.emplace(Clock::now() + delay, std::move(task));
        }
        _wake.notify_all();
    }
    // Tasks still waiting are dropped.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stop = true;
        }
        _wake.notify_all();
        // The joinable check means a second stop, as from the destructor after the module's own
        // call, does not join again.
        if (_thread.joinable()) _thread.join();
        std::lock_guard<std::mutex> lock(_mutex);
        _tasks.clear();
    }

  private:
    using Clock = std::chrono::steady_clock;
    // With no tasks it waits without a timeout; otherwise it waits until the first due time. Any
    // wake, from a new task or a spurious one, rechecks from the top, so an earlier task added
    // during a wait is still honoured.
    void run() {
        std::unique_lock<std::mutex> lock(_mutex);
        while (!_stop) {
            if (_tasks.empty()) {
                _wake.wait(lock);
            } else if (Clock::now() < _tasks.begin()->first) {
                _wake.wait_until(lock, _tasks.begin()->first);
            } else {
                auto task = std::move(_tasks.begin()->second);
                _tasks.erase(_tasks.begin());
                // The task runs unlocked so that it can call after() itself, as delayed replies
                // do, and so that a slow task does not block callers of after().
                lock.unlock();
                task();
                lock.lock();
            }
        }
    }
    std::mutex _mutex;
    std::condition_variable _wake;
    std::multimap<Clock::time_point, std::function<void()>> _tasks;
    bool _stop = false;
    std::thread _thread;
};

using MsgWriter = ddsplain::Writer<CommMsgSimplePubSubType>;
using CommandClient = ServiceClient<CommRequestReqPubSubType, CommRequestRespPubSubType>;

// An application's writer and command client. Handlers and delayed tasks hold a copy of the shared
// pointer while they use them.
struct AppEndpoints {
    std::unique_ptr<MsgWriter> messages;
    std::unique_ptr<CommandClient> commands;
};

// Both strings go through printable before they enter event and status output.
Json message_json(const std::string& app_id, const std::string& message) {
    return {{"app_id", printable(app_id)}, {"message", printable(message)}};
}

class CommunicationModule : public RobotModule {
  public:
    CommunicationModule() : RobotModule("communication") {}

    // stop runs before any member is destroyed, so no delayed task can still reach _to_server, an
    // application's endpoints or the counters. The members then go in reverse order, the servers
    // and the reader before _delayer and _script.
    ~CommunicationModule() override {
        // Delayed passages refer to the endpoints: they go first.
        _delayer.stop();
    }

    void start(ModuleContext& ctx) override {
        _ctx = &ctx;
        // The writer is created before the reader, since every message read is written to it.
        _to_server = ctx.writer<CommMsgSimplePubSubType>(kMsgFromAppOut, relay_qos());
        _from_apps = ctx.reader<CommMsgSimplePubSubType>(
            kMsgFromAppIn, [this](const CommMsgSimple& m) { relay_to_server(m); }, relay_qos());
        _messages = ctx.server<CommMsgReqPubSubType, CommMsgRespPubSubType>(
            kMsgFromServerIn, [this](auto& call) { return relay_message(call); });
        _commands = ctx.server<CommRequestReqPubSubType, CommRequestRespPubSubType>(
            kCommandIn, [this](auto& call) { return relay_command(call); });
    }

    std::vector<ModuleCommand> commands() override {
        return {{"relay",
                 "relay drop HOP [COUNT] | relay delay HOP MS [COUNT] | "
                 "relay refuse to_app|command CODE [COUNT] | relay reset",
                 "the next COUNT passages (default 1; 0: until reset) through HOP (to_server, "
                 "to_app, command, reply) are lost, late, or refused with error CODE",
                 [this](CommandLine& line, Json& result) { command(line, result); }}};
    }

  protected:
    void on_app_registered(const std::string& app_id) override {
        // The communication server's own registration is skipped; only other applications get a
        // topic and a command client.
        if (app_id == names::kCommServerAppId) return;
        // Each registration, like each departure, is a chance on the main thread to destroy
        // retired endpoints.
        bury_unused();
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_apps.count(app_id)) return;  // registered again: its endpoints stay
        }
        // The endpoints are created outside the lock, so handlers on service threads that call
        // endpoints_of are not held up meanwhile.
        auto endpoints = std::make_shared<AppEndpoints>();
        try {
            endpoints->messages =
                _ctx->writer<CommMsgSimplePubSubType>(app_topic(app_id), relay_qos());
            endpoints->commands = _ctx->client<CommRequestReqPubSubType, CommRequestRespPubSubType>(
                app_service(app_id));
        } catch (const std::exception& e) {
            // On failure the application stays out of _apps, so the server's messages and commands
            // to it are answered with kAppNotRegistered.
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

    // Reports only the applications that currently have endpoints, not the retired ones.
    Json own_status() const override {
        std::lock_guard<std::mutex> lock(_mutex);
        Json apps = Json::array();
        // Whether an application holds what was written to it: a message
        // is accepted before it is on its way.
        Json topics = Json::object();
        for (const auto& [app_id, endpoints] : _apps) {
            apps.push_back(printable(app_id));
            const auto& writer = *endpoints->messages;
            topics[printable(app_id)] = {
                {"readers", writer.matched()},
                {"acknowledged", writer->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(
                                     0, 0)) == ReturnCode_t::RETCODE_OK}};
        }
        return {{"relayed_apps", apps},
                {"app_topics", topics},
                {"relayed",
                 {{"to_server", _to_server_count.load()},
                  {"to_apps", _to_apps_count.load()},
                  {"commands", _commands_count.load()}}},
                {"scripted", _script.status()}};
    }

  private:
    // The returned copy keeps the endpoints alive for the caller even if the application leaves in
    // the meantime.
    std::shared_ptr<AppEndpoints> endpoints_of(const std::string& app_id) const {
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _apps.find(app_id);
        return it == _apps.end() ? nullptr : it->second;
    }

    // Main thread: endpoints of applications that left, once nothing uses them.
    void bury_unused() {
        // The collected endpoints are destroyed when `unused` goes out of scope, after the lock is
        // released, so their teardown never happens while holding _mutex.
        std::vector<std::shared_ptr<AppEndpoints>> unused;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            for (auto it = _retired.begin(); it != _retired.end();) {
                // A use count of 1 means only _retired holds them. Since they are out of _apps, no
                // new copy can be made, so nothing can start using them again.
                if (it->use_count() == 1) {
                    unused.push_back(std::move(*it));
                    it = _retired.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    void command(CommandLine& line, Json& result) {
        const std::string action = line.word("ACTION");
        if (action == "reset") {
            line.done();
            _script.clear();
            result = _script.status();
            return;
        }
        const std::string hop_name = line.word("HOP");
        size_t hop = 0;
        while (hop < std::size(kHopNames) && hop_name != kHopNames[hop]) ++hop;
        // A name not in kHopNames leaves hop at 4 and is refused.
        if (hop == std::size(kHopNames)) throw UsageError("unknown hop '" + hop_name + "'");
        Fault fault;
        if (action == "drop") {
            fault.kind = Fault::Kind::drop;
        } else if (action == "delay") {
            fault.kind = Fault::Kind::delay;
            // The delay runs from 0 ms to one hour.
            fault.delay = std::chrono::milliseconds(line.integer("MS", 0, 3600 * 1000));
        } else if (action == "refuse") {
            // Only to_app and command are allowed a refusal; the code may be anything from 0 to
            // 255, including 0.
            if (hop != static_cast<size_t>(Hop::to_app) && hop != static_cast<size_t>(Hop::command))
                throw UsageError("only to_app and command can be refused");
            fault.kind = Fault::Kind::refuse;
            fault.code = static_cast<uint8_t>(line.integer("CODE", 0, 255));
        } else {
            throw UsageError("unknown action '" + action + "'");
        }
        // COUNT defaults to 1; a count of 0 keeps the step until reset.
        const int64_t count = line.at_end() ? 1 : line.integer("COUNT", 0, 1000000);
        line.done();
        _script.add(static_cast<Hop>(hop), fault, count);
        result = _script.status();
    }

    // Fast DDS thread.
    void relay_to_server(const CommMsgSimple& m) {
        // One step is taken per message read, whatever its application.
        const Fault fault = _script.take(Hop::to_server);
        if (fault.kind == Fault::Kind::delay) {
            // The message is copied into the task because it is written later on the Delayer
            // thread; a delayed message is never dropped as well.
            _delayer.after(fault.delay, [this, m] { write_to_server(m, false); });
        } else {
            write_to_server(m, fault.kind == Fault::Kind::drop);
        }
    }

    void write_to_server(const CommMsgSimple& m, bool drop) {
        // A dropped message is not written but is still recorded as an event, with written false.
        const bool written = !drop && _to_server->write(m);
        if (written) ++_to_server_count;
        Json item = message_json(m.app_id(), m.message());
        item["written"] = written;
        if (drop) item["dropped"] = true;
        _ctx->events.record("comm_msg", kMsgFromAppIn, std::move(item),
                            "from app '" + printable(m.app_id()) + "' to the server" +
                                (drop      ? " (dropped)"
                                 : written ? ""
                                           : " (not written)"));
    }

    // The relay's answer to the server, as the reply hop is scripted: for a
    // reply decided in the handler, and for one sent later from another thread.
    Answer reply_answer() {
        // Taken once for each reply, whatever happened before it. drop means no reply reaches the
        // server and delay sends it late; refuse cannot be scripted on this hop.
        const Fault fault = _script.take(Hop::reply);
        Answer a;
        a.reply = fault.kind != Fault::Kind::drop;
        if (fault.kind == Fault::Kind::delay) a.delay = fault.delay;
        return a;
    }

    template <class Later>
    void answer(const Later& later) {
        const Answer a = reply_answer();
        if (!a.reply) return;
        if (a.delay.count() > 0) {
            // later is copied into the task, keeping the deferred call alive until it is sent.
            _delayer.after(a.delay, [later] { later->send(); });
        } else {
            later->send();
        }
    }

    // Service thread.
    Answer relay_message(ServiceServer<CommMsgReqPubSubType, CommMsgRespPubSubType>::Call& call) {
        CommMsgResp& reply = call.reply;
        // The to_app step is taken only for a registered application, so requests for unknown ones
        // do not use up the script.
        const auto endpoints = endpoints_of(call.request.app_id());
        const Fault fault = endpoints ? _script.take(Hop::to_app) : Fault{};
        if (!endpoints || fault.kind == Fault::Kind::refuse) {
            reply.result(false);
            // A refusal carries the scripted code, which may be 0; an unknown application gets
            // kAppNotRegistered.
            reply.error(endpoints ? fault.code : kAppNotRegistered);
            return reply_answer();
        }
        CommMsgSimple message;
        message.app_id(call.request.app_id());
        message.message(call.request.message());
        if (fault.kind == Fault::Kind::delay) {
            // Accepted now, on the application's topic later.
            reply.result(true);
            // The captured endpoints keep the writer alive until the delayed write. The result
            // already sent does not reflect whether that write succeeds.
            _delayer.after(fault.delay, [this, endpoints, message] {
                if (endpoints->messages->write(message)) ++_to_apps_count;
            });
        } else if (fault.kind == Fault::Kind::drop) {
            reply.result(true);  // lost on the way
        } else {
            // The server learns whether the write to the application's topic succeeded.
            reply.result(endpoints->messages->write(message));
            if (reply.result()) ++_to_apps_count;
        }
        // The reply hop applies on every path, including refusals.
        return reply_answer();
    }

    using CommandCall = ServiceServer<CommRequestReqPubSubType, CommRequestRespPubSubType>::Call;
    using CommandLater = decltype(std::declval<CommandCall&>().later());

    // Service thread. The reply goes when the application's reply comes, or
    // the relay's wait ends.
    Answer relay_command(CommandCall& call) {
        // As with messages, only a registered application's request takes a command step.
        const auto endpoints = endpoints_of(call.request.app_id());
        const Fault fault = endpoints ? _script.take(Hop::command) : Fault{};
        if (!endpoints || fault.kind == Fault::Kind::refuse) {
            call.reply.result(false);
            call.reply.error(endpoints ? fault.code : kAppNotRegistered);
            return reply_answer();
        }
        // Every path below ends in answer() on this later, either directly or through
        // fail_command, which applies the reply hop once.
        auto later = call.later();
        if (fault.kind == Fault::Kind::none) {
            forward_command(*endpoints, later, kCommandTimeout);
        } else if (fault.kind == Fault::Kind::delay && fault.delay < kCommandTimeout) {
            // The delay counts against the relay's wait.
            _delayer.after(fault.delay, [this, endpoints, later, fault] {
                // With a 300 ms delay, for example, the application gets the remaining 500 ms of
                // the 800.
                forward_command(*endpoints, later, kCommandTimeout - fault.delay);
            });
        } else {
            // Never reaches the application, or too late: the relay's wait runs out.
            _delayer.after(kCommandTimeout, [this, later] { fail_command(later, kNoResponse); });
        }
        return {};
    }

    void fail_command(const CommandLater& later, uint8_t code) {
        // The failure code replaces whatever the reply held; answer then applies the reply hop.
        later->reply().result(false);
        later->reply().error(code);
        answer(later);
    }

    void forward_command(AppEndpoints& endpoints, const CommandLater& later,
                         std::chrono::milliseconds wait) {
        const int32_t id = endpoints.commands->call(later->request(), wait,
                                                    [this, later](const CommRequestResp* reply) {
                                                        // A null reply means the wait ran out before the
                                                        // application answered.
                                                        if (!reply) {
                                                            fail_command(later, kNoResponse);
                                                            return;
                                                        }
                                                        // Counted only when the application answered; its
                                                        // result, error and response are passed back
                                                        // unchanged.
                                                        ++_commands_count;
                                                        later->reply().result(reply->result());
                                                        later->reply().error(reply->error());
                                                        later->reply().response(reply->response());
                                                        answer(later);
                                                    });
        // A negative id means the request was not sent, so the command fails at once with
        // kNoResponse.
        if (id < 0) fail_command(later, kNoResponse);
    }

    ModuleContext* _ctx = nullptr;
    // Outlive the endpoints, whose callbacks use them; stopped first.
    RelayScript _script;
    Delayer _delayer;
    // Counts of successful writes and of answered commands, incremented on DDS, service and
    // Delayer threads.
    std::atomic<uint64_t> _to_server_count{0};
    std::atomic<uint64_t> _to_apps_count{0};
    std::atomic<uint64_t> _commands_count{0};  // answered by their application
    mutable std::mutex _mutex;
    // The registered applications, guarded by _mutex: changed on the main thread and read by
    // service threads through endpoints_of.
    std::map<std::string, std::shared_ptr<AppEndpoints>> _apps;
    // Endpoints of applications that left, waiting in bury_unused until no handler or task holds a
    // copy.
    std::vector<std::shared_ptr<AppEndpoints>> _retired;
    std::unique_ptr<MsgWriter> _to_server;
    std::unique_ptr<CheckedReader<CommMsgSimplePubSubType>> _from_apps;
    std::unique_ptr<ServiceServer<CommMsgReqPubSubType, CommMsgRespPubSubType>> _messages;
    std::unique_ptr<ServiceServer<CommRequestReqPubSubType, CommRequestRespPubSubType>> _commands;
};

}  // namespace

// The robot settings are not used; the module has no configuration of its own.
std::unique_ptr<RobotModule> make_communication_module(const Json&) {
    return std::make_unique<CommunicationModule>();
}

}  // namespace robot_bridge_sim
