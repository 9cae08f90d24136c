// The cameras: each streams JPEG frames of the world ahead of the base, at its
// own size and rate on the simulated clock, while a reader is matched; the
// streaming service switches a camera's stream on and off at the robot (it
// does not change the frames on DDS).
#include "module.hpp"

#include "../control.hpp"
#include "../names.hpp"
#include "../sample_json_base.hpp"
#include "CameraStreamingEnablePubSubTypes.h"
#include "CompressedImagePubSubTypes.h"
#include "detail/match_totals.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>

namespace robot_bridge_sim {

namespace {

struct FrameSpec {
    int width = 320;
    int height = 240;
    double rate_hz = 10;
    int quality = 80;
    int noise = 0;  // amplitude of the pseudo-random noise over each pixel
};

// Reads the members `j` names over `spec`; ConfigError naming `where.key`.
FrameSpec frame_spec(const Json& j, const std::string& where, FrameSpec spec = {}) {
    // A non-object is refused before any key is read. A key that `j` leaves out keeps the value
    // passed in `spec`, so `cameras set` can change one setting and keep the rest. `spec` is a
    // copy, so a throw partway through changes nothing for the caller.
    if (!j.is_object()) throw ConfigError("'" + where + "' must be an object");
    // whole_number checks each integer key against its inclusive range, for example width 8 to
    // 4096 and quality 1 to 100, the JPEG quality later given to the encoder.
    auto whole = [&](const std::string& key, int lo, int hi) {
        return static_cast<int>(whole_number(j[key], "'" + where + "." + key + "'", lo, hi));
    };
    for (const auto& [key, value] : j.items()) {
        if (key == "width") {
            spec.width = whole(key, 8, 4096);
        } else if (key == "height") {
            spec.height = whole(key, 8, 4096);
        } else if (key == "quality") {
            spec.quality = whole(key, 1, 100);
        } else if (key == "noise") {
            spec.noise = whole(key, 0, 255);
        } else if (key == "rate_hz") {
            // Written as !(v >= 0.01) so that a NaN, which fails every comparison, is refused too.
            // The rate becomes a period of 1/rate_hz seconds, so these bounds keep that period
            // between 1 ms and 100 s.
            if (!value.is_number() || !(value.get<double>() >= 0.01) ||
                value.get<double>() > 1000) {
                throw ConfigError("'" + where + ".rate_hz' must be a number from 0.01 to 1000");
            }
            spec.rate_hz = value.get<double>();
        } else {
            throw ConfigError("unknown key '" + where + "." + key + "'");
        }
    }
    return spec;
}

// What a forward-looking camera at the base's pose sees: one column per ray,
// nearer things taller and brighter; a caption tells frames apart.
cv::Mat render(const World& world, const Pose& pose, const FrameSpec& spec,
               const std::string& caption) {
    // The upper half is filled as sky and the lower half as ground, split at height / 2: row 120
    // of a 240-row frame.
    cv::Mat img(spec.height, spec.width, CV_8UC3);
    const int horizon = spec.height / 2;
    img.rowRange(0, horizon).setTo(cv::Scalar(210, 180, 140));
    img.rowRange(horizon, spec.height).setTo(cv::Scalar(80, 100, 80));
    // A 60-degree field of view spread evenly over the columns. Column 0 looks furthest to the
    // positive-angle side of the heading and the last column furthest to the other side, each ray
    // through the centre of its share.
    const double fov = 60.0 * 3.14159265358979323846 / 180.0;
    for (int col = 0; col < spec.width; ++col) {
        // With width 320 each column covers 0.1875 degrees, so column 0 gets an offset of 29.90625
        // degrees and column 319 gets -29.90625.
        const double offset = fov / 2 - (col + 0.5) * fov / spec.width;
        const RayHit hit = world.cast(pose.x, pose.y, pose.theta + offset);
        // A ray that hits nothing leaves only sky and ground in its column.
        if (hit.kind == RayHit::Kind::nothing) continue;
        // Multiplying by cos(offset) measures the distance along the heading instead of along the
        // ray, so a flat wall stays flat toward the edges. The 1 mm floor keeps the division on
        // the next line finite.
        const double depth = std::max(hit.distance * std::cos(offset), 1e-3);
        // Half the strip height falls off as 1/depth and is capped at the horizon. With height
        // 240, depth 1 gives 96 rows on each side; depth 0.2 would give 480 but stays at 120,
        // filling the column.
        const int half = static_cast<int>(std::min<double>(horizon, 0.4 * spec.height / depth));
        // Brightness factor 2 / (1 + 0.4 d), kept within [0.2, 1]. It is 1 up to a distance of
        // 2.5, about 0.67 at 5, and 0.2 from 22.5 on.
        const double shade = std::clamp(2.0 / (1.0 + 0.4 * hit.distance), 0.2, 1.0);
        // Obstacles, walls and any other kind of hit each get their own colour, in OpenCV's
        // blue-green-red order, which is then scaled by the shade.
        cv::Scalar base = hit.kind == RayHit::Kind::obstacle ? cv::Scalar(40, 40, 220)
                          : hit.kind == RayHit::Kind::wall   ? cv::Scalar(40, 110, 170)
                                                             : cv::Scalar(170, 170, 170);
        cv::line(img, {col, horizon - half}, {col, horizon + half}, base * shade);
    }
    // The caption size follows the frame height, with a floor of 0.3. Height 240 gives scale 0.5,
    // font size 0.3 and the baseline at row 12; the max keeps the text inside short frames.
    const double scale = std::max(0.3, spec.height / 480.0);
    cv::putText(img, caption, {4, std::max(12, static_cast<int>(22 * scale))},
                cv::FONT_HERSHEY_SIMPLEX, 0.6 * scale, cv::Scalar(0, 0, 0), 1, cv::LINE_AA);
    if (spec.noise > 0) {
        // Noise does not compress: large frames for tests and benchmarks.
        cv::Mat noise(img.size(), CV_16SC3);
        // randu's upper bound is exclusive, so the values run from -noise to +noise inclusive. The
        // sum is taken in 16-bit signed pixels so it can leave 0..255, and the conversion back to
        // 8 bits saturates instead of wrapping.
        cv::randu(noise, -spec.noise, spec.noise + 1);
        cv::Mat noisy;
        img.convertTo(noisy, CV_16SC3);
        noisy += noise;
        noisy.convertTo(img, CV_8UC3);
    }
    return img;
}

// There is one writer per named camera and one streaming service. Match reports reach the main
// thread through post, where drawing, scheduling and control commands run. The service handler
// runs on its own worker thread and shares _script and _streaming with the main thread under
// _mutex.
class CamerasModule : public RobotModule {
  public:
    CamerasModule(const Json& cameras, const Json& frames, const Json& heartbeat_ms)
        : RobotModule("cameras"), _names(cameras), _qos(robot_stream_qos()) {
        // A list is required even for a single camera; an empty list is accepted and yields no
        // cameras.
        if (!_names.is_array()) throw ConfigError("'robot.cameras' must be a list of names");
        for (const auto& name : _names) {
            if (!name.is_string()) throw ConfigError("'robot.cameras' must be a list of names");
        }
        // Every camera starts from the same frame settings, read over the FrameSpec defaults.
        const FrameSpec spec = frame_spec(frames, "robot.camera_frames");
        // The heartbeat is taken in milliseconds, from 0 to one hour.
        _qos.heartbeat_ms = static_cast<int32_t>(
            whole_number(heartbeat_ms, "'robot.camera_heartbeat_ms'", 0, 3600000));
        // 0: what the slowest bridge does, so that a test sees every frame
        // that does not reach the reader whole at the first send.
        _qos.piggyback = _qos.heartbeat_ms != 0;
        // From here on, std::map keeps each Camera at a fixed address. The listener pointer given
        // to the writer and the reference held by each scheduled task rely on this.
        for (const auto& name : _names) _cameras[name.get<std::string>()].spec = spec;
    }

    // The names are listed as configured, in their original order.
    Json document() const override { return {{"available_cameras", _names}}; }

    void start(ModuleContext& ctx) override {
        // _ctx must be set before any writer exists, because a match report posts readers_changed,
        // which uses it.
        _ctx = &ctx;
        for (auto& [name, cam] : _cameras) {
            const std::string topic = names::kCameraTopicPrefix + name + names::kCameraTopicSuffix;
            // on_change is installed before the writer is created, so no early match report finds
            // it empty. It runs on a Fast DDS thread and only posts, so readers_changed and the
            // state it touches stay on the main thread. The name is captured by copy so each
            // callback keeps its own.
            cam.matches.on_change = [this, name = name](int32_t readers) {
                _ctx->post([this, name, readers] { readers_changed(name, readers); });
            };
            cam.writer = ctx.writer<CompressedImagePubSubType>(topic, _qos, &cam.matches);
        }
        // serve answers the streaming requests on the server's worker thread.
        _server =
            ctx.server<CameraStreamingEnableReqPubSubType, CameraStreamingEnableRespPubSubType>(
                names::kCameraStreamingService, [this](auto& call) { return serve(call); });
    }

    std::vector<ModuleCommand> commands() override {
        return {{"cameras",
                 "cameras on|off NAME | cameras set NAME JSON | cameras frame NAME "
                 "[BASE64|empty] | cameras noise NAME SIZE | cameras last NAME | "
                 "cameras refuse CODE TEXT | cameras ignore [COUNT]",
                 "drives the simulated cameras and their streaming service",
                 [this](CommandLine& line, Json& result) { command(line, result); }}};
    }

    // The first word picks the verb. refuse and ignore take no camera name and queue a reply
    // script for the service; every other verb names a camera next.
    void command(CommandLine& line, Json& result) {
        const std::string verb = line.word("VERB");
        if (verb == "refuse" || verb == "ignore") {
            Script step;
            if (verb == "refuse") {
                // Codes start at 1, so a scripted refusal always carries a nonzero error code. The
                // rest of the line, possibly empty, is its text.
                step.code = static_cast<uint8_t>(line.integer("CODE", 1, 255));
                step.text = line.rest();
            } else {
                // ignore without a count leaves one request unanswered.
                step.count = line.at_end() ? 1 : line.integer("COUNT", 1, 1000000);
                line.done();
            }
            // The lock is needed because serve pops the same deque on the service thread.
            std::lock_guard<std::mutex> lock(_mutex);
            _script.push_back(step);
            return;
        }
        const std::string name = line.word("NAME");
        const auto it = _cameras.find(name);
        if (it == _cameras.end()) throw UsageError("unknown camera '" + name + "'");
        Camera& cam = it->second;
        if (verb == "on" || verb == "off") {
            line.done();
            // Off keeps the schedule and the readers. Each period is then counted in skipped
            // instead of drawn.
            cam.on = verb == "on";
        } else if (verb == "set") {
            Json j;
            try {
                j = Json::parse(line.rest());
            } catch (const Json::exception& e) {
                throw UsageError(std::string("JSON: ") + e.what());
            }
            // Bad settings are turned into a UsageError for the control channel. cam.spec is
            // replaced only when every key is accepted.
            try {
                cam.spec = frame_spec(j, "frame", cam.spec);
            } catch (const ConfigError& e) {
                throw UsageError(e.what());
            }
            // A running schedule is cancelled and started again so that a new rate_hz takes effect
            // at once. With no reader, the next readers_changed schedules at the new rate.
            if (cam.task) {
                _ctx->scheduler.cancel(cam.task);
                schedule(name, cam);
            }
        } else if (verb == "frame") {
            const std::string text = line.rest();
            // With no argument, a rendered frame is drawn and written now, whether the camera is
            // on or off and whether or not a reader is matched. `empty` writes zero bytes; any
            // other text is decoded as base64.
            if (text.empty()) {
                write(name, cam, draw(name, cam));
            } else if (text == "empty") {
                write(name, cam, {});
            } else {
                try {
                    write(name, cam, base64_decode(text));
                } catch (const SampleError& e) {
                    throw UsageError(e.what());
                }
            }
            // seq is the count of frames written. After a failed write it stays where it was, and
            // size is that of the previous frame.
            result = {{"seq", cam.written}, {"size", cam.last.size()}};
        } else if (verb == "noise") {
            // Up to 64 MiB of xorshift32 bytes. The seed moves with the written count, so
            // consecutive frames differ, while the same sequence of commands gives the same bytes.
            const auto size = static_cast<size_t>(line.integer("SIZE", 0, 64 << 20));
            line.done();
            std::vector<uint8_t> bytes(size);
            uint32_t x = 2463534242u + static_cast<uint32_t>(cam.written);
            for (auto& b : bytes) {
                x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                b = static_cast<uint8_t>(x);
            }
            write(name, cam, std::move(bytes));
            result = {{"seq", cam.written}, {"size", cam.last.size()}};
        } else if (verb == "last") {
            line.done();
            // Before the first successful write there is nothing to return, so the command is
            // refused.
            if (cam.written == 0) throw UsageError("camera '" + name + "' wrote no frame yet");
            result = {
                {"seq", cam.written}, {"size", cam.last.size()}, {"data", base64_encode(cam.last)}};
        } else {
            throw UsageError("unknown verb '" + verb + "'");
        }
    }

  protected:
    // _mutex is held for _streaming. A camera the service has never named reports streaming false,
    // and readers is 0 before start creates the writer.
    Json own_status() const override {
        Json cams = Json::object();
        std::lock_guard<std::mutex> lock(_mutex);
        for (const auto& [name, cam] : _cameras) {
            cams[name] = {{"on", cam.on},
                          {"streaming", _streaming.count(name) ? _streaming.at(name) : false},
                          {"width", cam.spec.width},
                          {"height", cam.spec.height},
                          {"rate_hz", cam.spec.rate_hz},
                          {"noise", cam.spec.noise},
                          {"readers", cam.writer ? cam.writer->matched() : 0},
                          {"written", cam.written},
                          {"skipped", cam.skipped}};
        }
        return {{"cameras", cams}};
    }

  private:
    // Tells of the readers matched, on a Fast DDS thread, counted from the
    // totals of the reports (which may come merged or late) and told in the
    // order counted.
    struct Matches : ddsplain::fdds::DataWriterListener {
        // Set by start before the writer exists; it receives the current count after each report.
        std::function<void(int32_t)> on_change;
        void on_publication_matched(ddsplain::fdds::DataWriter*,
                                    const ddsplain::fdds::PublicationMatchedStatus& s) override {
            // The lock serializes reports from different DDS threads, so totals.take and the count
            // passed on happen together and in order.
            std::lock_guard<std::mutex> lock(mutex);
            totals.take(s);
            on_change(static_cast<int32_t>(totals.current()));
        }
        std::mutex mutex;
        ddsinterface::detail::MatchTotals totals;
    };

    struct Camera {
        FrameSpec spec;
        Matches matches;  // outlives the writer
        std::unique_ptr<ddsplain::Writer<CompressedImagePubSubType>> writer;
        Scheduler::Id task = 0;  // 0: not scheduled (no reader)
        bool on = true;
        uint64_t written = 0;
        uint64_t skipped = 0;  // due while off
        // The bytes of the most recent frame written, returned by `cameras last`; a failed write
        // leaves them unchanged.
        std::vector<uint8_t> last;
    };

    // A scripted reply of the streaming service: refused with code and
    // text, or `count` requests left unanswered.
    struct Script {
        // The error code and text of a refusal, used when count is 0.
        uint8_t code = 0;
        std::string text;
        // The number of requests still to leave unanswered; the step is removed when this reaches
        // 0.
        int64_t count = 0;
    };

    // A camera draws (and encodes, which costs) only while someone watches:
    // a first frame when a reader comes, then one per period.
    void readers_changed(const std::string& name, int32_t readers) {
        // Runs on the main thread through post. Only the changes from no readers to some and back
        // act, so going from 1 to 2 readers neither redraws nor reschedules. A camera that is off
        // gets no first frame but is still scheduled, so its periods count as skipped.
        Camera& cam = _cameras.at(name);
        if (readers > 0 && !cam.task) {
            if (cam.on) write(name, cam, draw(name, cam));
            schedule(name, cam);
        } else if (readers == 0 && cam.task) {
            _ctx->scheduler.cancel(cam.task);
            cam.task = 0;
        }
    }

    void schedule(const std::string& name, Camera& cam) {
        // The period is 1/rate_hz seconds on the simulated clock: 10 Hz gives 100 ms, 0.01 Hz
        // gives 100 s.
        const auto period = std::chrono::duration_cast<SimDuration>(
            std::chrono::duration<double>(1.0 / cam.spec.rate_hz));
        // &cam stays valid because _cameras never changes after construction and map nodes do not
        // move. The returned id is what readers_changed and `cameras set` cancel.
        cam.task = _ctx->scheduler.every(period, [this, name, &cam] {
            if (!cam.on) {
                ++cam.skipped;
                return;
            }
            write(name, cam, draw(name, cam));
        });
    }

    std::vector<uint8_t> draw(const std::string& name, const Camera& cam) const {
        // The pose is copied out under the robot state's own access, so the whole frame is drawn
        // from one pose.
        const Pose pose = _ctx->robot.with([](const RobotState& s) { return s.pose; });
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(_ctx->clock.now());
        // The caption numbers the frame written + 1, the number it gets if the write succeeds, and
        // stamps the simulated time in milliseconds.
        const cv::Mat img = render(_ctx->robot.world(), pose, cam.spec,
                                   name + " #" + std::to_string(cam.written + 1) +
                                       " t=" + std::to_string(ms.count()) + " ms");
        std::vector<uint8_t> jpeg;
        cv::imencode(".jpg", img, jpeg, {cv::IMWRITE_JPEG_QUALITY, cam.spec.quality});
        // The frame's number for programs, in a comment segment after the
        // start-of-image marker ("frame N"; decoders skip it).
        const std::string text = "frame " + std::to_string(cam.written + 1);
        // The segment length counts its own two length bytes plus the text and is stored
        // big-endian. For example, "frame 7" gives 9, stored as 0x00 0x09.
        const size_t length = text.size() + 2;
        std::vector<uint8_t> comment = {0xFF, 0xFE, static_cast<uint8_t>(length >> 8),
                                        static_cast<uint8_t>(length & 0xFF)};
        comment.insert(comment.end(), text.begin(), text.end());
        // Offset 2 puts the segment just after the two-byte start-of-image marker that begins a
        // JPEG stream.
        jpeg.insert(jpeg.begin() + 2, comment.begin(), comment.end());
        return jpeg;
    }

    void write(const std::string& name, Camera& cam, std::vector<uint8_t> bytes) {
        CompressedImage frame;
        frame.format("jpeg");
        frame.data(bytes);
        // On a failed write the frame is lost. A warning event is sent, and written and last stay
        // as they were, so the next frame reuses the same number.
        if (!cam.writer->write(frame)) {
            _ctx->events.emit("warning", {{"message", "frame not written"}, {"camera", name}},
                              "frame of camera '" + name + "' not written");
            return;
        }
        ++cam.written;
        cam.last = std::move(bytes);
    }

    // On the server's worker thread.
    Answer serve(ServiceServer<CameraStreamingEnableReqPubSubType,
                               CameraStreamingEnableRespPubSubType>::Call& call) {
        // Scripted steps come first and apply whatever camera the request names. Only with an
        // empty script is the name checked and the switch recorded.
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_script.empty()) {
            Script& step = _script.front();
            // An ignore step answers nothing and is used up one request at a time; the request
            // that brings its count to 0 is the last one ignored.
            if (step.count > 0) {
                if (--step.count == 0) _script.pop_front();
                return Answer{false};
            }
            // A refusal uses its step for exactly one request.
            call.reply.error_code(step.code);
            call.reply.error_msg(step.text);
            _script.pop_front();
            return {};
        }
        const std::string& name = call.request.camera_name();
        if (!_cameras.count(name)) {
            // Error code 1 marks an unknown camera name.
            call.reply.error_code(1);
            call.reply.error_msg("Unknown camera '" + name + "'");
            return {};
        }
        // This only records the flag that own_status reports; the writers and schedules do not
        // read it.
        _streaming[name] = call.request.enable();
        return {};
    }

    // Kept as configured, for document().
    const Json _names;
    ddsplain::EndpointQos _qos;
    std::map<std::string, Camera> _cameras;  // fixed after construction
    ModuleContext* _ctx = nullptr;
    std::unique_ptr<
        ServiceServer<CameraStreamingEnableReqPubSubType, CameraStreamingEnableRespPubSubType>>
        _server;
    mutable std::mutex _mutex;  // the server's thread against the main thread
    // The last enable value requested for each camera, absent until the service first names it.
    std::map<std::string, bool> _streaming;
    // Reply steps in order: the control commands push at the back, and serve takes from the front.
    std::deque<Script> _script;
};

}  // namespace

// at requires all three keys in the robot settings; the constructor checks their values.
std::unique_ptr<RobotModule> make_cameras_module(const Json& robot) {
    return std::make_unique<CamerasModule>(robot.at("cameras"), robot.at("camera_frames"),
                                           robot.at("camera_heartbeat_ms"));
}

}  // namespace robot_bridge_sim
