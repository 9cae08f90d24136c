// sim_probe: the other side of the simulator in its tests. Calls and
// publishes go through the DDS interface the way the SDK uses it; reading and
// raw writing use the plain Fast DDS kit with the same participant QoS.
// Prints one JSON object per line.
//
//   sim_probe [--domain N] call SERVICE TYPE JSON [--repeat N] [--wait-ms MS]
//       A client of SERVICE (types TYPE + "Req"/"Resp", e.g. RegisterApp) on a
//       new participant, made as soon as it finds its server within MS; one
//       call with the request JSON. With --repeat, N rounds of new
//       participant, client and call. Prints
//       {"client": bool, "reply": {...} or null, "request_id": n} per round.
//       Exit 0: every round had a reply; 3: a round had none; 4: a round had
//       no client (no single server within MS).
//   sim_probe [--domain N] publish TOPIC TYPE JSON [--wait-ms MS]
//       Publishes one sample with acknowledgement wait, once a reader matched.
//       Prints {"published": bool}. Exit 0 when published, 3 otherwise.
//   sim_probe [--domain N] read TOPIC TYPE [--count N] [--wait-ms MS]
//       Prints {"sample": {...}} per sample until N arrived (exit 0) or MS
//       passed (exit 3).
//   sim_probe [--domain N] raw TOPIC TYPE_NAME HEX [--wait-ms MS]
//       Writes HEX (the serialized payload, encapsulation header included) as
//       one sample of type TYPE_NAME on TOPIC, valid or not. Exit 0 when a
//       reader matched within MS and acknowledged it within MS more, 3
//       otherwise. A reliable reader acknowledges what it holds; a
//       best-effort one (a service's request reader) acknowledges nothing and
//       loses a sample that comes before it has matched this writer, which
//       only the reader's side can tell (the simulator's `malformed` event).
//   MS (--wait-ms) defaults to 15000: discovery on a loaded machine may take
//   seconds, and every wait ends as soon as what it waits for is there.
#include "dds_constants.hpp"
#include "dds_participant.hpp"
#include <boost/make_shared.hpp>
#include "dds_plain.hpp"
#include "dds_qos.hpp"
#include "sample_json_gen.hpp"

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

namespace fdds = eprosima::fastdds::dds;
using robot_bridge_sim::Json;
using Clock = std::chrono::steady_clock;

namespace {

struct Args {
    uint32_t domain = 0;
    std::vector<std::string> words;
    int repeat = 1;
    int count = 1;
    int wait_ms = 15000;
};

[[noreturn]] void fail(const std::string& message, int code = 2) {
    std::cerr << "sim_probe: " << message << "\n";
    std::exit(code);
}

void print(const Json& j) {
    std::cout << j.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

Json parse_json(const std::string& text) {
    try {
        return Json::parse(text);
    } catch (const std::exception& e) {
        fail(std::string("not JSON: ") + e.what());
    }
}

ddsinterface::DDSParticipantPtr participant(uint32_t domain) {
    auto p = ddsinterface::DDSParticipant::createParticipant(
        "sim_probe", ddsinterface::config_participant::DEFAULT, domain);
    if (!p) fail("cannot join domain " + std::to_string(domain), 1);
    return p;
}

template <class T>
T from_text(const std::string& text) {
    T sample;
    try {
        from_json(parse_json(text), sample);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    return sample;
}

// The DDS interface gives a new client about a second to find its server; a
// loaded machine may discover it later, so clients are made again until one
// finds it or wait_ms has passed.
template <class Req, class Resp>
ddsinterface::DDSClient<Req, Resp>* client_within(ddsinterface::DDSParticipant& p,
                                                  const std::string& service, int wait_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        // Replies may be large (configuration documents): as the SDK's
        // enabling client does.
        auto* client = p.create_client<Req, Resp>(service, ddsinterface::config_client::BIG_MSG);
        if (client != nullptr || Clock::now() >= deadline) return client;
    }
}

int call(const Args& a) {
    if (a.words.size() != 4) fail("usage: call SERVICE TYPE JSON");
    const std::string& service = a.words[1];
    int status = -1;
    const bool known = robot_bridge_sim::with_service_types(a.words[2], [&](auto tag) {
        using Req = typename decltype(tag)::request_support;
        using Resp = typename decltype(tag)::reply_support;
        const auto request = from_text<typename Req::type>(a.words[3]);
        status = 0;
        for (int round = 0; round < a.repeat; ++round) {
            auto p = participant(a.domain);
            auto* client = client_within<Req, Resp>(*p, service, a.wait_ms);
            Json out = {{"client", client != nullptr}, {"reply", nullptr}};
            if (!client) {
                status = 4;
            } else {
                auto req = boost::make_shared<typename Req::type>(request);
                auto reply = client->call(req);
                out["request_id"] = req->request_id();
                if (reply) {
                    Json r;
                    to_json(r, *reply);
                    out["reply"] = r;
                } else if (status == 0) {
                    status = 3;
                }
            }
            print(out);
        }
    });
    if (!known) fail("unknown service type '" + a.words[2] + "'");
    return status;
}

template <class Pub>
bool wait_for_reader(Pub* publisher, int wait_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (!publisher->has_subscribers() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return publisher->has_subscribers();
}

int publish(const Args& a) {
    if (a.words.size() != 4) fail("usage: publish TOPIC TYPE JSON");
    int status = 3;
    const bool known = robot_bridge_sim::with_message_type(a.words[2], [&](auto tag) {
        using T = typename decltype(tag)::type_support;
        auto sample = boost::make_shared<typename T::type>(from_text<typename T::type>(a.words[3]));
        auto p = participant(a.domain);
        auto* pub = p->create_publisher<T>(a.words[1], ddsinterface::config_publisher::WAIT_ACK);
        if (!pub) fail("cannot publish on '" + a.words[1] + "'", 1);
        const bool ok = wait_for_reader(pub, a.wait_ms) && pub->publish(sample);
        print({{"published", ok}});
        status = ok ? 0 : 3;
    });
    if (!known) fail("unknown message type '" + a.words[2] + "'");
    return status;
}

std::unique_ptr<ddsplain::Participant> plain_participant(uint32_t domain, const char* name) {
    auto p = std::make_unique<ddsplain::Participant>(domain, name);
    if (!*p) fail("cannot join domain " + std::to_string(domain), 1);
    return p;
}

// The reader has its listener from its creation on (the DDS interface's
// subscriber takes its callback only after, and drops what comes between).
int read(const Args& a) {
    if (a.words.size() != 3) fail("usage: read TOPIC TYPE");
    int status = 3;
    const bool known = robot_bridge_sim::with_message_type(a.words[2], [&](auto tag) {
        using T = typename decltype(tag)::type_support;
        std::mutex m;
        std::condition_variable cv;
        int received = 0;
        const auto p = plain_participant(a.domain, "sim_probe");
        // Deep enough to keep a burst of samples until they are taken.
        ddsplain::EndpointQos qos;
        qos.depth = 1000;
        ddsplain::Reader<T> reader(
            p->get(), a.words[1],
            [&](const typename T::type& sample, const fdds::SampleInfo&) {
                Json j;
                to_json(j, sample);
                std::lock_guard<std::mutex> lock(m);
                if (received < a.count) print({{"sample", j}});
                ++received;
                cv.notify_all();
            },
            qos);
        if (!reader) fail("cannot read '" + a.words[1] + "'", 1);
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::milliseconds(a.wait_ms),
                    [&] { return received >= a.count; });
        status = received >= a.count ? 0 : 3;
    });
    if (!known) fail("unknown message type '" + a.words[2] + "'");
    return status;
}

std::vector<uint8_t> from_hex(const std::string& hex) {
    if (hex.size() % 2 != 0) fail("HEX must have an even number of digits");
    std::vector<uint8_t> out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const std::string byte = hex.substr(i, 2);
        if (!std::isxdigit(static_cast<unsigned char>(byte[0])) ||
            !std::isxdigit(static_cast<unsigned char>(byte[1]))) {
            fail("HEX must hold hexadecimal digits only");
        }
        out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    return out;
}

int raw(const Args& a) {
    if (a.words.size() != 4) fail("usage: raw TOPIC TYPE_NAME HEX");
    ddsplain::RawBytesType::Bytes bytes = from_hex(a.words[3]);
    const auto p = plain_participant(a.domain, "sim_probe_raw");
    // Transient-local: matches the readers of topics and of requests alike.
    ddsplain::EndpointQos qos;
    ddsplain::WriterHolder writer(p->get(), a.words[1],
                                  fdds::TypeSupport(new ddsplain::RawBytesType(a.words[2])),
                                  ddsplain::writer_qos(qos));
    if (!writer) fail("cannot write on '" + a.words[1] + "'", 1);
    bool ok = writer.wait_for_reader(std::chrono::milliseconds(a.wait_ms));
    // A best-effort reader drops what arrives before it has matched this
    // writer: settling as the SDK's clients do makes that rarer, not
    // impossible; whoever needs the sample there checks on the reader's side.
    if (ok) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(ddsinterface::CLIENT_READY_SETTLE_MS));
    }
    ok = ok && writer->write(&bytes) && writer.wait_for_acks(std::chrono::milliseconds(a.wait_ms));
    print({{"written", ok}});
    return ok ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto number = [&](int min) {
            if (i + 1 >= argc) fail(arg + " needs a value");
            const int v = std::atoi(argv[++i]);
            if (v < min) fail(arg + " must be at least " + std::to_string(min));
            return v;
        };
        if (arg == "--domain") {
            a.domain = static_cast<uint32_t>(number(0));
        } else if (arg == "--repeat") {
            a.repeat = number(1);
        } else if (arg == "--count") {
            a.count = number(1);
        } else if (arg == "--wait-ms") {
            a.wait_ms = number(0);
        } else {
            a.words.push_back(arg);
        }
    }
    if (a.words.empty()) fail("usage: sim_probe [--domain N] call|publish|read|raw ...");
    const std::string& cmd = a.words[0];
    if (cmd == "call") return call(a);
    if (cmd == "publish") return publish(a);
    if (cmd == "read") return read(a);
    if (cmd == "raw") return raw(a);
    fail("unknown command '" + cmd + "'");
}
