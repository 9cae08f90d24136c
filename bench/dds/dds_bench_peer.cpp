// The other process of the DDS benchmarks: echoes pings, answers requests and
// acknowledges image frames, once through the library's endpoints ("w_"
// topics) and once through plain Fast DDS endpoints with the same QoS ("r_").
//
//   dds_bench_peer DOMAIN SOCKET_BUFFER    prints "ready" and runs until killed
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "dds_interface.hpp"
#include "net_guard.hpp"

using namespace ddsinterface;
using namespace tovi_bench;

namespace {

/// Writes every sample it takes on another writer: the raw echo.
template <typename T>
struct RawEcho : fdds::DataReaderListener {
    fdds::DataWriter* out = nullptr;
    T sample;
    void on_data_available(fdds::DataReader* reader) override {
        fdds::SampleInfo info;
        while (reader->take_next_sample(&sample, &info) ==
               eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
            if (info.valid_data) out->write(&sample);
        }
    }
};

/// The immediate-reply server of both round-trip benchmarks.
struct EchoServer : fdds::DataReaderListener {
    fdds::DataWriter* replies = nullptr;
    TestServiceReq request;
    TestServiceResp reply;
    void on_data_available(fdds::DataReader* reader) override {
        fdds::SampleInfo info;
        while (reader->take_next_sample(&request, &info) ==
               eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
            if (!info.valid_data) continue;
            reply.request_id(request.request_id());
            reply.sum(request.a() + request.b());
            replies->write(&reply);
        }
    }
};

/// Turns a frame tagged "SEQ:SEND_NS" into an acknowledgement carrying the
/// sequence number and the one-way latency (the steady clock is shared by the
/// processes of a host).
bool ack_for(const CompressedImage& frame, TestMessage& ack) {
    const auto colon = frame.format().find(':');
    if (colon == std::string::npos) return false;
    const int64_t sent = std::stoll(frame.format().substr(colon + 1));
    ack.int1(std::stoi(frame.format().substr(0, colon)));
    ack.str1(std::to_string(now_ns() - sent));
    return true;
}

struct RawImageSink : fdds::DataReaderListener {
    fdds::DataWriter* acks = nullptr;
    CompressedImage frame;
    TestMessage ack;
    void on_data_available(fdds::DataReader* reader) override {
        fdds::SampleInfo info;
        while (reader->take_next_sample(&frame, &info) ==
               eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
            if (info.valid_data && ack_for(frame, ack)) acks->write(&ack);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    tovi_test::require_isolated_network(argv[0]);
    if (argc < 3) {
        std::fprintf(stderr, "usage: dds_bench_peer DOMAIN SOCKET_BUFFER\n");
        return 2;
    }
    const auto domain = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    Participant participant(domain, "bench_peer",
                            static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    auto* p = participant.get();
    if (p == nullptr) return 1;

    // The library's endpoints.
    DDSPublisher<TestMessagePubSubType> w_pong_small(pong_small('w'), p, config_publisher::DEFAULT);
    DDSSubscriber<TestMessagePubSubType> w_ping_small(ping_small('w'), p,
                                                      config_subscriber::DEFAULT);
    w_ping_small.set_incoming_msg_callback(
        [&](boost::shared_ptr<TestMessage> m) { w_pong_small.publish(m); });
    DDSPublisher<CompressedImagePubSubType> w_pong_big(pong_big('w'), p, config_publisher::BIG_MSG);
    DDSSubscriber<CompressedImagePubSubType> w_ping_big(ping_big('w'), p,
                                                        config_subscriber::BIG_MSG);
    w_ping_big.set_incoming_msg_callback(
        [&](boost::shared_ptr<CompressedImage> m) { w_pong_big.publish(m); });
    DDSPublisher<TestMessagePubSubType> w_acks(image_ack('w'), p, config_publisher::DEFAULT);
    DDSSubscriber<CompressedImagePubSubType> w_images(image('w'), p, config_subscriber::BIG_MSG);
    w_images.set_incoming_msg_callback([&](boost::shared_ptr<CompressedImage> frame) {
        auto ack = boost::make_shared<TestMessage>();
        if (ack_for(*frame, *ack)) w_acks.publish(ack);
    });

    // The raw endpoints (they live until the process is killed).
    RawEcho<TestMessage> r_small;
    RawWriter r_pong_small(p, topic<TestMessagePubSubType>(p, pong_small('r')), pub_qos(false));
    r_small.out = r_pong_small.get();
    RawReader r_ping_small(p, topic<TestMessagePubSubType>(p, ping_small('r')), sub_qos(false),
                           &r_small);
    RawEcho<CompressedImage> r_big;
    RawWriter r_pong_big(p, topic<CompressedImagePubSubType>(p, pong_big('r')), pub_qos(true));
    r_big.out = r_pong_big.get();
    RawReader r_ping_big(p, topic<CompressedImagePubSubType>(p, ping_big('r')), sub_qos(true),
                         &r_big);
    RawImageSink r_images;
    RawWriter r_acks(p, topic<TestMessagePubSubType>(p, image_ack('r')), pub_qos(false));
    r_images.acks = r_acks.get();
    RawReader r_frames(p, topic<CompressedImagePubSubType>(p, image('r')), sub_qos(true),
                       &r_images);

    // One echo server implementation for both clients.
    EchoServer servers[2];
    std::vector<std::unique_ptr<RawWriter>> reply_writers;
    std::vector<std::unique_ptr<RawReader>> request_readers;
    const char sides[2] = {'w', 'r'};
    for (int i = 0; i < 2; ++i) {
        const std::string service = echo_service(sides[i]);
        reply_writers.push_back(std::make_unique<RawWriter>(
            p, topic<TestServiceRespPubSubType>(p, service + "_resp"), reply_writer_qos()));
        servers[i].replies = reply_writers.back()->get();
        request_readers.push_back(
            std::make_unique<RawReader>(p, topic<TestServiceReqPubSubType>(p, service + "_req"),
                                        request_reader_qos(), &servers[i]));
    }

    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}
