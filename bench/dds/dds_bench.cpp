// The library's endpoints beside plain Fast DDS endpoints with the same QoS
// and transport, in the same run and against the same peer process
// (dds_bench_peer). Every benchmark alternates library and raw samples and
// reports the medians and their ratio (library / raw; 1.00 is parity).
//
// TOVI_BENCH_SOCKET_BUFFER=BYTES runs both processes with other socket buffer
// sizes than the system's (9216-byte send and 4 MiB receive buffers; messages
// stay 9216 bytes).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "dds_interface.hpp"
#include "domain_ids.hpp"

// The spawned peer gets this process's environment unchanged through posix_spawn.
extern char** environ;

using namespace ddsinterface;
using namespace tovi_bench;
using Millis = std::chrono::milliseconds;

namespace {

// Takes the vector by value, so nth_element reorders only the copy. For an even count it returns
// the upper middle element, e.g. {4, 1, 3, 2} gives 3 (index 4 / 2 = 2 after partial ordering). An
// empty vector gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// Converts the nanosecond difference from now_ns to microseconds, e.g. 2500 ns elapsed gives 2.5.
double micros_since(int64_t start_ns) {
    return static_cast<double>(now_ns() - start_ns) / 1000.0;
}

/// The peer process and this process's participant, shared by all benchmarks.
class Setup {
  public:
    // A function-local static: the peer is spawned on the first call from any benchmark, and the
    // Setup is destroyed at program exit. If the constructor throws, the next call tries again.
    static Setup& get() {
        static Setup setup;
        return setup;
    }
    // Valid only after the constructor completed, since participant_ is created last.
    fdds::DomainParticipant* participant() { return participant_->get(); }

    // Drops the participant before killing the peer. waitpid reaps the killed child so it does not
    // linger as a zombie.
    ~Setup() {
        participant_.reset();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

  private:
    // Order matters: pick a domain, spawn the peer with its stdout fed into a pipe, wait for the
    // peer's first output, and only then create this side's participant. A buffer of 0 stands for
    // the system's socket buffers.
    Setup() {
        const uint32_t domain = tovi_test::next_domain_id();
        const uint32_t buffer = socket_buffer_from_env();
        if (buffer) {
            std::printf("domain %u, socket buffers %u bytes\n", domain, buffer);
        } else {
            std::printf("domain %u, the system's socket buffers\n", domain);
        }
        int fds[2];
        // Both ends are close-on-exec, so the peer keeps only the copy that dup2 installs as its
        // stdout.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::string path = TOVI_DDS_BENCH_PEER, d = std::to_string(domain),
                    b = std::to_string(buffer);
        // Domain and buffer travel as decimal text, in the order the peer's command line expects.
        char* argv[] = {path.data(), d.data(), b.data(), nullptr};
        // posix_spawn reports failure through its return value (an error number), not through
        // errno and -1.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0)
            throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        pollfd pfd{fds[0], POLLIN, 0};
        char line[64] = {};
        // Waits at most 10000 ms. Any output is taken as the ready signal; its content is not
        // checked. The last byte of line stays 0.
        if (::poll(&pfd, 1, 10000) <= 0 || ::read(fds[0], line, sizeof(line) - 1) <= 0) {
            throw std::runtime_error("peer not ready");
        }
        ::close(fds[0]);
        participant_ = std::make_unique<Participant>(domain, "bench", buffer);
    }

    // -1 means no child; the destructor kills only a positive pid.
    pid_t pid_ = -1;
    std::unique_ptr<Participant> participant_;
};

/// Wakes the benchmark thread when the sample tagged seq came back.
struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    // Starts at -1 because the first tag any benchmark waits for is 0, so a wait cannot succeed
    // before a post.
    int64_t last = -1;
    double value = 0;
    // The mutex is released before notify_one, so the woken thread can take it at once. value
    // carries the peer's reported number for image acknowledgements.
    void post(int64_t seq, double v = 0) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            last = seq;
            value = v;
        }
        cv.notify_one();
    }
    // True only once the most recent post carried exactly seq. False after the timeout (10 s by
    // default), which every caller turns into an exception.
    bool wait(int64_t seq, Millis timeout = Millis(10000)) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return last == seq; });
    }
};

// The tag lives in int1 as a 32-bit value; the sequence numbers used here stay far below that
// range.
void tag(TestMessage& m, int64_t seq) {
    m.int1(static_cast<int32_t>(seq));
}
int64_t seq_of(const TestMessage& m) {
    return m.int1();
}
// The tag is the decimal text of seq in format, e.g. 41 becomes "41".
void tag(CompressedImage& m, int64_t seq) {
    m.format(std::to_string(seq));
}
// An untagged image maps to -1, which no wait asks for, since waited tags start at 0.
int64_t seq_of(const CompressedImage& m) {
    return m.format().empty() ? -1 : std::stoll(m.format());
}

// Runs on the reader's listener thread and drains every available sample per callback, reusing one
// buffer. Only valid data posts, so other sample states never wake the benchmark. PingPong sets
// waiter.
template <typename T>
struct RawWaiterListener : fdds::DataReaderListener {
    Waiter* waiter = nullptr;
    T sample;
    void on_data_available(fdds::DataReader* reader) override {
        fdds::SampleInfo info;
        while (reader->take_next_sample(&sample, &info) ==
               eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
            if (info.valid_data) waiter->post(seq_of(sample));
        }
    }
};

// Polls every 10 ms, 1000 times at most (about 10 s), then checks once more so the result reflects
// the final state.
bool wait_matched(const std::function<bool()>& ready) {
    for (int i = 0; i < 1000 && !ready(); ++i) std::this_thread::sleep_for(Millis(10));
    return ready();
}

// Publishes three counters, e.g. lib 55 and raw 50 give a ratio of 1.10. The ratio is 0 when the
// raw median is 0.
void report(benchmark::State& state, const std::string& what, double lib, double raw) {
    state.counters["lib_" + what] = lib;
    state.counters["raw_" + what] = raw;
    state.counters[what + "_ratio"] = raw > 0 ? lib / raw : 0;
}

/// Ping-pong through the peer's echo: library endpoints against raw ones.
template <typename Ttop>
struct PingPong {
    using T = typename Ttop::type;
    // Waiters and listener first: they outlive the endpoints that call them.
    Waiter lib_waiter, raw_waiter;
    RawWaiterListener<T> raw_listener;
    // Must be declared before the endpoints: their initializers read this member, and members are
    // initialized in declaration order.
    bool big;
    // 'w' topics reach the peer's library echo and 'r' topics its raw echo. Each echo republishes
    // the ping on the matching pong topic.
    DDSPublisher<Ttop> lib_ping;
    DDSSubscriber<Ttop> lib_pong;
    RawWriter raw_ping;
    RawReader raw_pong;

    PingPong(fdds::DomainParticipant* p, bool big_msg, const std::string& ping_w,
             const std::string& pong_w, const std::string& ping_r, const std::string& pong_r)
        : big(big_msg),
          lib_ping(ping_w, p, big ? config_publisher::BIG_MSG : config_publisher::DEFAULT),
          lib_pong(pong_w, p, big ? config_subscriber::BIG_MSG : config_subscriber::DEFAULT),
          raw_ping(p, topic<Ttop>(p, ping_r), pub_qos(big)),
          raw_pong(p, topic<Ttop>(p, pong_r), sub_qos(big), &raw_listener) {
        raw_listener.waiter = &raw_waiter;
        // Every echoed library sample wakes lib_waiter with its tag.
        lib_pong.set_incoming_msg_callback(
            [this](boost::shared_ptr<T> m) { lib_waiter.post(seq_of(*m)); });
    }
    // All four endpoints must see the peer before any timing starts, or the first pings could be
    // lost.
    bool ready() {
        return lib_ping.has_subscribers() && lib_pong.has_publishers() && raw_ping.matched() > 0 &&
               raw_pong.matched() > 0;
    }
    // Round-trip time from publish until the echo carrying seq returns. The shared sample is
    // retagged in place on every call.
    double lib_rtt_us(const boost::shared_ptr<T>& sample, int64_t seq) {
        tag(*sample, seq);
        const int64_t start = now_ns();
        if (!lib_ping.publish(sample) || !lib_waiter.wait(seq))
            throw std::runtime_error("library ping lost");
        return micros_since(start);
    }
    double raw_rtt_us(T& sample, int64_t seq) {
        tag(sample, seq);
        const int64_t start = now_ns();
        // A failed write or a timed-out echo throws, which skips the whole benchmark.
        if (!raw_ping->write(&sample) || !raw_waiter.wait(seq))
            throw std::runtime_error("raw ping lost");
        return micros_since(start);
    }
};

// Rounds -20 to -1 warm up and are not recorded. Library tags are even and raw tags odd, e.g. i =
// -20 gives 0 and 1, and i = 0 gives 40 and 41. Each round-trip time is halved as the one-way
// estimate.
template <typename Ttop>
void run_ping_pong(benchmark::State& state, PingPong<Ttop>& pp, const typename Ttop::type& proto,
                   int rounds) {
    if (!wait_matched([&] { return pp.ready(); })) {
        state.SkipWithError("peer endpoints not matched");
        return;
    }
    auto lib_sample = boost::make_shared<typename Ttop::type>(proto);
    auto raw_sample = proto;
    std::vector<double> lib, raw;
    // With Iterations(1) the loop body runs once, so each vector ends with exactly `rounds`
    // values.
    for (auto _ : state) {
        for (int i = -20; i < rounds; ++i) {  // the first 20 warm up
            // Alternate the order so neither side always follows the other.
            double l, r;
            // For negative odd i, i % 2 is -1, so those rounds also take the raw-first branch.
            if (i % 2 == 0) {
                l = pp.lib_rtt_us(lib_sample, 2 * (i + 20));
                r = pp.raw_rtt_us(raw_sample, 2 * (i + 20) + 1);
            } else {
                r = pp.raw_rtt_us(raw_sample, 2 * (i + 20) + 1);
                l = pp.lib_rtt_us(lib_sample, 2 * (i + 20));
            }
            if (i >= 0) {
                lib.push_back(l / 2);
                raw.push_back(r / 2);
            }
        }
    }
    report(state, "oneway_us", median(lib), median(raw));
}

void BM_OneWayLatency(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    auto* p = Setup::get().participant();
    try {
        if (size <= 256) {
            // A TestMessage whose sample is `size` bytes on the wire.
            TestMessage proto;
            // The string is size minus 20 characters, e.g. 100 gives 80.
            proto.str1(std::string(size - 4 - 4 - 1 - 3 - 8, 'x'));
            PingPong<TestMessagePubSubType> pp(p, false, ping_small('w'), pong_small('w'),
                                               ping_small('r'), pong_small('r'));
            run_ping_pong(state, pp, proto, 2000);
        } else {
            CompressedImage proto;
            // Sizes above 256 go through CompressedImage with the big-message configurations,
            // filled with size bytes of 0x5a.
            proto.data(std::vector<uint8_t>(size, 0x5a));
            PingPong<CompressedImagePubSubType> pp(p, true, ping_big('w'), pong_big('w'),
                                                   ping_big('r'), pong_big('r'));
            run_ping_pong(state, pp, proto, 1000);
        }
    } catch (const std::exception& e) {
        // Catches failures from endpoint creation and lost pings alike.
        state.SkipWithError(e.what());
    }
}
// One iteration each: the results are the custom counters, not the framework's timing.
BENCHMARK(BM_OneWayLatency)->Arg(100)->Arg(16384)->Iterations(1)->Unit(benchmark::kMillisecond);

/// The library's client against a raw client with the same QoS, each calling
/// its own instance of the peer's immediate-reply echo server.
void BM_ClientServerRoundTrip(benchmark::State& state) {
    auto* p = Setup::get().participant();
    DDSClient<TestServiceReqPubSubType, TestServiceRespPubSubType> lib(
        echo_service('w'), p, config_client::DEFAULT, 10000);
    RawWriter requests(p, topic<TestServiceReqPubSubType>(p, echo_service('r') + "_req"),
                       request_writer_qos());
    RawReader replies(p, topic<TestServiceRespPubSubType>(p, echo_service('r') + "_resp"),
                      reply_reader_qos(), nullptr);
    // Exactly one match per raw endpoint is expected: the peer runs one echo server per side.
    if (!lib.is_initialized() ||
        !wait_matched([&] { return requests.matched() == 1 && replies.matched() == 1; })) {
        state.SkipWithError("echo servers not matched");
        return;
    }
    std::this_thread::sleep_for(Millis(CLIENT_READY_SETTLE_MS));
    TestServiceReq raw_request;
    TestServiceResp raw_reply;
    // Both request_id and a carry id. Replies with any other request_id are taken and dropped. The
    // loop fails once a 1 s wait sees no unread reply.
    auto raw_call = [&](int32_t id) {
        raw_request.request_id(id);
        raw_request.a(id);
        const int64_t start = now_ns();
        requests->write(&raw_request);
        fdds::SampleInfo info;
        while (replies->wait_for_unread_message(eprosima::fastrtps::Duration_t(1, 0))) {
            if (replies->take_next_sample(&raw_reply, &info) ==
                    eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK &&
                info.valid_data && raw_reply.request_id() == id) {
                return micros_since(start);
            }
        }
        throw std::runtime_error("raw call without reply");
    };
    auto lib_request = boost::make_shared<TestServiceReq>();
    // One request object is reused and only `a` changes. A false return from call counts as a lost
    // reply.
    auto lib_call = [&](int32_t a) {
        lib_request->a(a);
        const int64_t start = now_ns();
        if (!lib.call(lib_request)) throw std::runtime_error("library call without reply");
        return micros_since(start);
    };
    std::vector<double> lib_us, raw_us;
    try {
        for (auto _ : state) {
            for (int i = -20; i < 2000; ++i) {
                double l, r;
                if (i % 2 == 0) {
                    l = lib_call(i);
                    // Raw ids are offset by 1000000, so i from -20 to 1999 gives ids 999980 to
                    // 1001999.
                    r = raw_call(i + 1000000);
                } else {
                    r = raw_call(i + 1000000);
                    l = lib_call(i);
                }
                if (i >= 0) {
                    lib_us.push_back(l);
                    raw_us.push_back(r);
                }
            }
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    // Full round trips, not halved as in the one-way benchmark.
    report(state, "rtt_us", median(lib_us), median(raw_us));
}
BENCHMARK(BM_ClientServerRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

/// A camera-like stream of CompressedImage frames to the peer, which
/// acknowledges each frame with its one-way latency.
struct ImageStream {
    // The acknowledgement carries the frame's seq in int1 and the peer's measured latency in
    // nanoseconds as text in str1.
    struct AckListener : fdds::DataReaderListener {
        Waiter* waiter = nullptr;
        TestMessage ack;
        void on_data_available(fdds::DataReader* reader) override {
            fdds::SampleInfo info;
            while (reader->take_next_sample(&ack, &info) ==
                   eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
                if (info.valid_data) waiter->post(ack.int1(), std::stod(ack.str1()));
            }
        }
    };
    // Waiters and listener first: they outlive the endpoints that call them.
    Waiter lib_waiter, raw_waiter;
    AckListener raw_listener;
    // Frames use the big-message configuration, while acknowledgements are small TestMessages.
    DDSPublisher<CompressedImagePubSubType> lib_frames;
    DDSSubscriber<TestMessagePubSubType> lib_acks;
    RawWriter raw_frames;
    RawReader raw_acks;

    explicit ImageStream(fdds::DomainParticipant* p)
        : lib_frames(image('w'), p, config_publisher::BIG_MSG),
          lib_acks(image_ack('w'), p, config_subscriber::DEFAULT),
          raw_frames(p, topic<CompressedImagePubSubType>(p, image('r')), pub_qos(true)),
          raw_acks(p, topic<TestMessagePubSubType>(p, image_ack('r')), sub_qos(false),
                   &raw_listener) {
        raw_listener.waiter = &raw_waiter;
        lib_acks.set_incoming_msg_callback([this](boost::shared_ptr<TestMessage> a) {
            lib_waiter.post(a->int1(), std::stod(a->str1()));
        });
    }
    bool ready() {
        return lib_frames.has_subscribers() && lib_acks.has_publishers() &&
               raw_frames.matched() > 0 && raw_acks.matched() > 0;
    }
    // Overwrites format with "SEQ:NS", e.g. "7:123456789". The stamp is taken before publishing,
    // so the publish call counts toward the latency.
    static void stamp(CompressedImage& frame, int64_t seq) {
        frame.format(std::to_string(seq) + ":" + std::to_string(now_ns()));
    }
    /// Sends one frame and waits for its acknowledgement; the peer's one-way
    /// latency in microseconds.
    double lib_frame(const boost::shared_ptr<CompressedImage>& frame, int64_t seq) {
        stamp(*frame, seq);
        if (!lib_frames.publish(frame) || !lib_waiter.wait(seq))
            throw std::runtime_error("library frame lost");
        // The peer's nanoseconds become microseconds, e.g. 250000 gives 250.
        return lib_waiter.value / 1000.0;
    }
    double raw_frame(CompressedImage& frame, int64_t seq) {
        stamp(frame, seq);
        if (!raw_frames->write(&frame) || !raw_waiter.wait(seq))
            throw std::runtime_error("raw frame lost");
        return raw_waiter.value / 1000.0;
    }
};

void BM_ImageStream(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    // 512 << 10 is 524288 bytes, so the 1 MiB case sends 60 frames and the 200 KiB case sends 150.
    const int frames = size > (512 << 10) ? 60 : 150;
    ImageStream stream(Setup::get().participant());
    if (!wait_matched([&] { return stream.ready(); })) {
        state.SkipWithError("peer endpoints not matched");
        return;
    }
    auto lib_frame = boost::make_shared<CompressedImage>();
    lib_frame->data(std::vector<uint8_t>(size, 0xa5));
    // Both sides send identical data; only format changes per send.
    CompressedImage raw_frame = *lib_frame;
    std::vector<double> lib_lat, raw_lat;
    double lib_s = 0, raw_s = 0;
    try {
        for (auto _ : state) {
            // Frame after frame, each sent once the previous one arrived: the
            // latency of every frame and the frames per second of the stream.
            for (int i = -5; i < frames; ++i) {
                // Both sides use the same seq; they wait on separate waiters, so the tags cannot
                // collide.
                const int64_t seq = i + 5;
                for (int side = 0; side < 2; ++side) {
                    // Alternates which side goes first: i = 0 sends library then raw, and i = 1
                    // sends raw then library.
                    const bool lib_side = (side + i) % 2 == 0;
                    const int64_t start = now_ns();
                    const double lat = lib_side ? stream.lib_frame(lib_frame, seq)
                                                : stream.raw_frame(raw_frame, seq);
                    // Wall time from send until acknowledgement, in seconds. Summed over all
                    // frames, it gives the stream's rate.
                    const double s = micros_since(start) / 1e6;
                    // Warm-up frames (i below 0) are sent and acknowledged but not recorded.
                    if (i < 0) continue;
                    (lib_side ? lib_lat : raw_lat).push_back(lat);
                    (lib_side ? lib_s : raw_s) += s;
                }
            }
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    report(state, "latency_us", median(lib_lat), median(raw_lat));
    // Frames are sent back to back, so fps is frames over the summed times, e.g. 150 frames in 0.3
    // s gives 500.
    report(state, "fps", frames / lib_s, frames / raw_s);
}
// 200 << 10 is 204800 bytes and 1 << 20 is 1048576.
BENCHMARK(BM_ImageStream)
    ->Arg(200 << 10)
    ->Arg(1 << 20)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
