// sim_probe: the other side of the simulator in its tests. Calls and
// publishes go through the DDS interface the way the SDK uses it; reading and
// raw writing use plain Fast DDS entities with the same participant QoS.
// Prints one JSON object per line.
//
//   sim_probe [--domain N] call SERVICE TYPE JSON [--repeat N]
//       A client of SERVICE (types TYPE + "Req"/"Resp", e.g. RegisterApp) on a
//       new participant; one call with the request JSON. With --repeat, N
//       rounds of new participant, client and call. Prints
//       {"client": bool, "reply": {...} or null, "request_id": n} per round.
//       Exit 0: every round had a reply; 3: a round had none; 4: a round had
//       no client (no single server within 1 s).
//   sim_probe [--domain N] publish TOPIC TYPE JSON [--wait-ms MS]
//       Publishes one sample with acknowledgement wait, once a reader matched.
//       Prints {"published": bool}. Exit 0 when published, 3 otherwise.
//   sim_probe [--domain N] read TOPIC TYPE [--count N] [--wait-ms MS]
//       Prints {"sample": {...}} per sample until N arrived (exit 0) or MS
//       passed (exit 3).
//   sim_probe [--domain N] raw TOPIC TYPE_NAME HEX [--wait-ms MS]
//       Writes HEX (the serialized payload, encapsulation header included) as
//       one sample of type TYPE_NAME on TOPIC, valid or not. Exit 0 when a
//       reader acknowledged it, 3 otherwise.
#include "dds_participant.hpp"
#include <boost/make_shared.hpp>
#include "dds_qos.hpp"
#include "sample_json_gen.hpp"

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/common/SerializedPayload.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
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
    int wait_ms = 3000;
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
            // Replies may be large (configuration documents): as the SDK's
            // enabling client does.
            auto* client =
                p->create_client<Req, Resp>(service, ddsinterface::config_client::BIG_MSG);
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

// A plain participant with the system's QoS, for what the DDS interface
// offers no form of.
struct RawParticipant {
    RawParticipant(uint32_t domain, const char* name) {
        p = fdds::DomainParticipantFactory::get_instance()->create_participant(
            domain,
            ddsinterface::create_participant_qos(name, ddsinterface::config_participant::DEFAULT));
        if (!p) fail("cannot join domain " + std::to_string(domain), 1);
    }
    ~RawParticipant() {
        p->delete_contained_entities();
        fdds::DomainParticipantFactory::get_instance()->delete_participant(p);
    }
    fdds::DomainParticipant* p;
};

struct ReaderListener : fdds::DataReaderListener {
    std::function<void(fdds::DataReader*)> on_data;
    void on_data_available(fdds::DataReader* reader) override { on_data(reader); }
};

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
        ReaderListener listener;
        listener.on_data = [&](fdds::DataReader* reader) {
            typename T::type sample;
            fdds::SampleInfo info;
            while (reader->take_next_sample(&sample, &info) == ReturnCode_t::RETCODE_OK) {
                if (!info.valid_data) continue;
                Json j;
                to_json(j, sample);
                std::lock_guard<std::mutex> lock(m);
                if (received < a.count) print({{"sample", j}});
                ++received;
                cv.notify_all();
            }
        };
        RawParticipant rp(a.domain, "sim_probe");
        fdds::TypeSupport type(new T());
        type.register_type(rp.p);
        auto* topic = rp.p->create_topic(a.words[1], type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
        auto* sub = rp.p->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
        fdds::DataReaderQos qos = fdds::DATAREADER_QOS_DEFAULT;
        qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
        qos.durability().kind = fdds::TRANSIENT_LOCAL_DURABILITY_QOS;
        qos.endpoint().history_memory_policy =
            eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
        auto* reader = topic && sub ? sub->create_datareader(topic, qos, &listener) : nullptr;
        if (!reader) fail("cannot read '" + a.words[1] + "'", 1);
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait_for(lock, std::chrono::milliseconds(a.wait_ms),
                        [&] { return received >= a.count; });
            status = received >= a.count ? 0 : 3;
        }
        sub->delete_datareader(reader);
    });
    if (!known) fail("unknown message type '" + a.words[2] + "'");
    return status;
}

// A type that carries the serialized payload as it is.
class RawType : public fdds::TopicDataType {
  public:
    explicit RawType(const std::string& name) {
        setName(name.c_str());
        m_typeSize = 1 << 20;
        m_isGetKeyDefined = false;
    }
    bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override {
        const auto& bytes = *static_cast<std::vector<uint8_t>*>(data);
        if (bytes.size() > payload->max_size) return false;
        std::memcpy(payload->data, bytes.data(), bytes.size());
        payload->length = static_cast<uint32_t>(bytes.size());
        payload->encapsulation = bytes.size() > 1 && (bytes[1] & 1) ? CDR_LE : CDR_BE;
        return true;
    }
    bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) override {
        static_cast<std::vector<uint8_t>*>(data)->assign(payload->data,
                                                         payload->data + payload->length);
        return true;
    }
    std::function<uint32_t()> getSerializedSizeProvider(void* data) override {
        return [data] {
            return static_cast<uint32_t>(static_cast<std::vector<uint8_t>*>(data)->size());
        };
    }
    void* createData() override { return new std::vector<uint8_t>(); }
    void deleteData(void* data) override { delete static_cast<std::vector<uint8_t>*>(data); }
    bool getKey(void*, eprosima::fastrtps::rtps::InstanceHandle_t*, bool) override { return false; }
};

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
    std::vector<uint8_t> bytes = from_hex(a.words[3]);
    RawParticipant rp(a.domain, "sim_probe_raw");
    auto* p = rp.p;
    fdds::TypeSupport type(new RawType(a.words[2]));
    type.register_type(p);
    auto* topic = p->create_topic(a.words[1], a.words[2], fdds::TOPIC_QOS_DEFAULT);
    auto* pub = p->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
    fdds::DataWriterQos qos = fdds::DATAWRITER_QOS_DEFAULT;
    qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    qos.durability().kind = fdds::VOLATILE_DURABILITY_QOS;
    qos.endpoint().history_memory_policy =
        eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
    auto* writer = topic && pub ? pub->create_datawriter(topic, qos) : nullptr;
    if (!writer) fail("cannot write on '" + a.words[1] + "'", 1);
    const auto deadline = Clock::now() + std::chrono::milliseconds(a.wait_ms);
    fdds::PublicationMatchedStatus matched;
    while (Clock::now() < deadline) {
        writer->get_publication_matched_status(matched);
        if (matched.current_count > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool ok = matched.current_count > 0 && writer->write(&bytes) &&
              writer->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(1, 0)) ==
                  ReturnCode_t::RETCODE_OK;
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
