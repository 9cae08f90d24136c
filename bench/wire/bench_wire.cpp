// Serialize and deserialize of large samples through their type supports,
// each iteration timed beside a plain memcpy of the same number of bytes, so
// that the ratio (counter `x_memcpy`) comes from the same run and the same
// cache conditions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dds_types.hpp"

namespace {

using eprosima::fastrtps::rtps::SerializedPayload_t;
using Clock = std::chrono::steady_clock;

CompressedImage image_1mib() {
    CompressedImage image;
    image.format("jpeg");
    image.data().resize(1 << 20);
    for (size_t i = 0; i < image.data().size(); ++i) {
        image.data()[i] = static_cast<uint8_t>(i * 31);
    }
    return image;
}

ArmJointsGoal joints_1000() {
    ArmJointsGoal goal;
    goal.arm_name("arm_left");
    for (int i = 0; i < 1000; ++i) {
        goal.joints_names().push_back("joint_" + std::to_string(i));
        goal.joints_goals().push_back(i * 0.001);
    }
    return goal;
}

// Times `codec` and a memcpy of `bytes` bytes in each iteration; reports the
// codec's time and the ratio of the two.
template <class Codec>
void run(benchmark::State& state, size_t bytes, Codec codec) {
    std::vector<char> from(bytes, 1);
    std::vector<char> to(bytes, 0);
    double codec_seconds = 0;
    double copy_seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const bool ok = codec();
        const auto t1 = Clock::now();
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        if (!ok) {
            state.SkipWithError("codec failed");
            break;
        }
        const double c = std::chrono::duration<double>(t1 - t0).count();
        codec_seconds += c;
        copy_seconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(c);
    }
    const auto n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["memcpy_us"] = n > 0 ? copy_seconds / n * 1e6 : 0;
    state.counters["x_memcpy"] = copy_seconds > 0 ? codec_seconds / copy_seconds : 0;
}

template <class TS>
void serialize(benchmark::State& state, const typename TS::type& value) {
    TS ts;
    auto* data = const_cast<typename TS::type*>(&value);
    SerializedPayload_t payload(ts.getSerializedSizeProvider(data)());
    run(state, payload.max_size, [&] { return ts.serialize(data, &payload); });
}

// `fresh`: a new, empty sample per iteration (as when every received sample
// gets an object of its own); otherwise the same sample is reused.
template <class TS>
void deserialize(benchmark::State& state, const typename TS::type& value, bool fresh) {
    TS ts;
    auto* data = const_cast<typename TS::type*>(&value);
    SerializedPayload_t payload(ts.getSerializedSizeProvider(data)());
    if (!ts.serialize(data, &payload)) {
        state.SkipWithError("serialize failed");
        return;
    }
    typename TS::type reused;
    std::unique_ptr<typename TS::type> sample;
    run(state, payload.length, [&] {
        if (!fresh) return ts.deserialize(&payload, &reused);
        sample = std::make_unique<typename TS::type>();
        return ts.deserialize(&payload, sample.get());
    });
}

void BM_CompressedImage1MiB_Serialize(benchmark::State& state) {
    serialize<CompressedImagePubSubType>(state, image_1mib());
}
void BM_CompressedImage1MiB_Deserialize(benchmark::State& state) {
    deserialize<CompressedImagePubSubType>(state, image_1mib(), false);
}
void BM_CompressedImage1MiB_DeserializeFresh(benchmark::State& state) {
    deserialize<CompressedImagePubSubType>(state, image_1mib(), true);
}
void BM_ArmJointsGoal1000_Serialize(benchmark::State& state) {
    serialize<ArmJointsGoalPubSubType>(state, joints_1000());
}
void BM_ArmJointsGoal1000_Deserialize(benchmark::State& state) {
    deserialize<ArmJointsGoalPubSubType>(state, joints_1000(), false);
}
void BM_ArmJointsGoal1000_DeserializeFresh(benchmark::State& state) {
    deserialize<ArmJointsGoalPubSubType>(state, joints_1000(), true);
}

#define WIRE_BENCH(fn) BENCHMARK(fn)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true)
WIRE_BENCH(BM_CompressedImage1MiB_Serialize);
WIRE_BENCH(BM_CompressedImage1MiB_Deserialize);
WIRE_BENCH(BM_CompressedImage1MiB_DeserializeFresh);
WIRE_BENCH(BM_ArmJointsGoal1000_Serialize);
WIRE_BENCH(BM_ArmJointsGoal1000_Deserialize);
WIRE_BENCH(BM_ArmJointsGoal1000_DeserializeFresh);

}  // namespace
