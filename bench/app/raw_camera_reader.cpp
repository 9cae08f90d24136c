// The baseline of the camera stream benchmark: a plain Fast DDS reader of a
// camera topic with the participant QoS of the system and the reader QoS of
// the SDK's camera subscriber. For every frame it keeps the frame's CRC-32,
// its size, the writer's source timestamp and the time it arrived (both on
// the system's real-time clock, which the processes of one host share).
//
//   raw_camera_reader DOMAIN TOPIC     prints "ready" once a writer is matched,
//                                      then, after standard input ends, one line
//                                      "frame CRC SIZE SOURCE_NS ARRIVAL_NS" per frame.
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CompressedImagePubSubTypes.h"
#include "dds_plain.hpp"
#include "dds_qos.hpp"
#include "net_guard.hpp"

namespace {

namespace fdds = eprosima::fastdds::dds;

struct Arrival {
    uint32_t crc;
    size_t size;
    int64_t source_ns;
    int64_t arrival_ns;
};

int64_t realtime_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class FrameLog : public fdds::DataReaderListener {
  public:
    void on_data_available(fdds::DataReader* reader) override {
        CompressedImage frame;
        fdds::SampleInfo info;
        while (reader->take_next_sample(&frame, &info) == ReturnCode_t::RETCODE_OK) {
            const int64_t now = realtime_ns();
            if (!info.valid_data) continue;
            const auto& data = frame.data();
            const uint32_t crc =
                static_cast<uint32_t>(::crc32(0L, data.data(), static_cast<uInt>(data.size())));
            const int64_t source =
                static_cast<int64_t>(info.source_timestamp.seconds()) * 1000000000 +
                info.source_timestamp.nanosec();
            std::lock_guard<std::mutex> lock(_mutex);
            _arrivals.push_back({crc, data.size(), source, now});
        }
    }

    std::vector<Arrival> arrivals() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _arrivals;
    }

  private:
    std::mutex _mutex;
    std::vector<Arrival> _arrivals;
};

}  // namespace

int main(int argc, char** argv) {
    tovi_test::require_isolated_network(argv[0]);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DOMAIN TOPIC\n", argv[0]);
        return 2;
    }
    const uint32_t domain = static_cast<uint32_t>(std::stoul(argv[1]));
    ddsplain::Participant participant(domain, "raw_camera_reader");
    if (!participant) return 1;
    FrameLog log;
    {
        ddsplain::ReaderHolder reader(
            participant.get(),
            ddsplain::topic<CompressedImagePubSubType>(participant.get(), argv[2]),
            ddsinterface::subscriber_reader_qos(true), &log, fdds::StatusMask::data_available());
        if (!reader) return 1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (reader.matched() == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "raw_camera_reader: no writer of %s\n", argv[2]);
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::printf("ready\n");
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
        }
    }
    for (const Arrival& a : log.arrivals()) {
        std::printf("frame %u %zu %lld %lld\n", a.crc, a.size, static_cast<long long>(a.source_ns),
                    static_cast<long long>(a.arrival_ns));
    }
    return 0;
}
