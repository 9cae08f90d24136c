/*
 * Exposes the robot's cameras to Python: the constructor reads the camera names from extra_info,
 * gives each name one Camera slot and opens the streaming-enable DDS client. enable_camera opens
 * an inbound subscription that writes frames into the camera's slot and waits for a first frame,
 * while disable_camera closes it again. The snapshot and new-data methods read that slot and turn
 * the stored bytes into numpy or cv2 objects. Each Camera holds a mutex-guarded frame, a
 * subscription counter that rises every time its frame is forgotten, and a "taken" sequence number
 * that marks the last frame handed out. set_streaming asks the robot, through a DDS service, to
 * start or stop sending, and finish stops every camera.
 */
#include "controllers/cameras_controller.hpp"

#include <Python.h>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/python.hpp>

#include "dds_names/dds_names.hpp"
#include "dds_participant.hpp"
#include "exceptions/tovi_exception.hpp"
#include "listeners/camera_frame_listener.hpp"
#include "logger/logger.hpp"
#include "utils.hpp"

namespace py = boost::python;

namespace {

// Log channel for this controller's warnings.
const char* const kChannel = "ToviLib.CamerasController";

// Fills the single placeholder, e.g. ("Camera '%1%' not enabled.", "front") gives "Camera 'front'
// not enabled.".
std::string with_name(const char* format, const std::string& name) {
    return (boost::format(format) % name).str();
}

// Used both to open and to close a camera's subscription, so the two always agree on the topic
// key.
std::string camera_topic(const std::string& camera_name) {
    return with_name(DDS_CAMERA_TOPIC_FORMAT.c_str(), camera_name);
}

// For "front" this gives "__frame_front"; create and delete build the same key, so a delete
// removes the listener that was created.
std::string frame_listener_name(const std::string& camera_name) {
    return "__frame_" + camera_name;
}

std::vector<std::string> camera_names(const json& extra_info) {
    // A missing key ends a read-only access in an assertion; a wrong type
    // leaves as the JSON library's type error.
    if (extra_info.is_object() && !extra_info.contains("available_cameras")) {
        throw ToviCamerasException("The cameras configuration has no 'available_cameras'");
    }
    // The list keeps its order and any duplicates; get_available_cameras and finish follow this
    // order, and duplicate names share one Camera slot.
    return extra_info.at("available_cameras").get<std::vector<std::string>>();
}

// A one-dimensional uint8 array that owns a copy of the bytes: one bulk copy,
// whatever the size.
py::object encoded_array(const py::object& numpy, const std::vector<uint8_t>& bytes) {
    // An empty vector's data() may be null, so this static byte gives the zero-length view a valid
    // pointer.
    static char no_bytes = 0;
    // The cast only suits the C API; PyBUF_READ keeps the view read-only.
    char* data =
        bytes.empty() ? &no_bytes : reinterpret_cast<char*>(const_cast<uint8_t*>(bytes.data()));
    PyObject* view =
        PyMemoryView_FromMemory(data, static_cast<Py_ssize_t>(bytes.size()), PyBUF_READ);
    // A null view means a Python error is set, and this raises it as a C++ exception.
    if (!view) py::throw_error_already_set();
    // The handle takes the new reference, so the view is released when this object goes.
    const py::object memory{py::handle<>(view)};
    // frombuffer shares the vector's memory, and copy detaches it so the array outlives the
    // vector.
    return numpy.attr("frombuffer")(memory, "uint8").attr("copy")();
}

}  // namespace

CamerasController::CamerasController(std::string app_id,
                                     ddsinterface::DDSParticipantPtr dds_participant,
                                     bool comm_server_mode, const json& extra_info)
    : BaseController(std::move(app_id), std::move(dds_participant), comm_server_mode, extra_info),
      _dds_cli_camera_streaming_enable(nullptr) {
    // Imported once here, while the caller holds the GIL, and reused for every conversion.
    _pynumpy = py::import("numpy");
    _pycv2 = py::import("cv2");
    _available_cameras = camera_names(_extra_info);
    for (const std::string& name : _available_cameras) {
        auto& cam = _cameras[name];
        // Creates a slot only when none exists, so a repeated name keeps its first Camera.
        if (!cam) cam.reset(new Camera());
    }
    {
        // Waits up to a second for the bridge's server.
        ToviUtils::detail::ScopedGilRelease unlocked;
        // Nothing inside this block touches Python objects, which is required while the GIL is
        // released.
        _dds_cli_camera_streaming_enable =
            _dds_participant->create_client<CameraStreamingEnableReqPubSubType,
                                            CameraStreamingEnableRespPubSubType>(
                DDS_CAMERA_ENABLE_STREAMING_SERVICE, ddsinterface::config_client::DEFAULT);
    }
    // Throwing here means ~CamerasController never runs, and only members and the base are
    // destroyed.
    if (!_dds_cli_camera_streaming_enable) {
        throw ToviCamerasException(
            with_name("Could not create '%1%' DDS client", DDS_CAMERA_ENABLE_STREAMING_SERVICE));
    }
    // Runs last, so the controller is marked available only after every earlier step has
    // succeeded.
    mark_available();
}

CamerasController::~CamerasController() {
    release_endpoints();
}

void CamerasController::release_endpoints() {
    // The base deletes every camera's subscriber, opened through open_inbound.
    BaseController::release_endpoints();
    if (owned_by_this_process()) {
        // Raising each subscription counter ends any enable_camera that is still waiting for its
        // first frame.
        for (const auto& entry : _dds_subs_comp_image) forget_frame(camera(entry.first));
    }
    // Cleared in every process, so is_camera_enabled reports false for all cameras afterwards.
    _dds_subs_comp_image.clear();
}

py::list CamerasController::get_available_cameras() const {
    return ToviUtils::PythonUtils::std_vector_to_py_list(_available_cameras);
}

bool CamerasController::is_camera_recognized(const std::string& camera_name) const {
    return std::find(_available_cameras.begin(), _available_cameras.end(), camera_name) !=
           _available_cameras.end();
}

bool CamerasController::is_camera_enabled(const std::string& camera_name) const {
    // Enabled means a subscriber is recorded here, whatever the robot's streaming state.
    return _dds_subs_comp_image.count(camera_name) != 0;
}

void CamerasController::require_recognized(const std::string& camera_name) const {
    if (!is_camera_recognized(camera_name)) {
        throw ToviInvalidCameraName(with_name("Camera name '%1%' not recognized.", camera_name));
    }
}

CamerasController::Camera& CamerasController::camera(const std::string& camera_name) {
    // at() throws for an unknown name, so callers check the name first with require_recognized or
    // is_camera_enabled.
    return *_cameras.at(camera_name);
}

uint64_t CamerasController::forget_frame(Camera& cam) {
    // Declared before the lock so that it is destroyed after the unlock, which frees the frame
    // outside the mutex.
    FramePtr dropped;  // released after unlocking
    boost::mutex::scoped_lock lock(cam.mutex);
    dropped = drop_frame_locked(cam);
    // The returned value identifies this subscription; enable_camera later compares it to detect a
    // disable.
    return ++cam.subscription;
}

// Caller holds cam.mutex. Marking the cleared frame's sequence as taken makes check_new_data
// report nothing new until a later frame arrives.
CamerasController::FramePtr CamerasController::drop_frame_locked(Camera& cam) {
    FramePtr dropped = cam.frame.clear_locked();
    take_locked(cam, cam.frame.seq());
    return dropped;
}

void CamerasController::take_locked(Camera& cam, inbound::Seq seen) {
    // Only moves forward: with taken 5 and seen 3 it stays 5. The atomic lets check_new_data read
    // it without the lock.
    if (seen > cam.taken.load()) cam.taken.store(seen);
}

void CamerasController::enable_camera(const std::string& camera_name) {
    ensure_owned_by_this_process();
    require_recognized(camera_name);
    if (is_camera_enabled(camera_name)) {
        TOVI_LOG(warning, kChannel) << "Camera '" << camera_name << "' already enabled.";
        return;
    }
    Camera& cam = camera(camera_name);
    // Done before subscribing, so a frame from an earlier subscription cannot count as the first
    // frame.
    const uint64_t subscription = forget_frame(cam);
    auto* subscriber = open_inbound<CompressedImagePubSubType>(
        camera_topic(camera_name), ddsinterface::config_subscriber::BIG_MSG, cam.frame);
    // Throws before anything is recorded, so the camera stays disabled.
    if (!subscriber) {
        throw ToviCamerasException(with_name("Couldn't enable camera '%1%'.", camera_name));
    }
    // Recorded before the wait so that a disable_camera from another thread can find this
    // subscription and end it.
    _dds_subs_comp_image[camera_name] = subscriber;
    // The wait lets other Python threads run: one may disable the camera
    // (and enable it again) meanwhile, which ends this subscription.
    bool ended = false;
    // The predicate runs under the camera's mutex and stops the wait on a first frame or on a
    // changed subscription counter.
    const bool received = wait_rounds([&] {
        boost::mutex::scoped_lock lock(cam.mutex);
        ended = cam.subscription != subscription;
        return ended || cam.frame.get_locked();
    });
    if (ended) {
        throw ToviCamerasException(
            with_name("Camera '%1%' was disabled while waiting for its first frame.", camera_name));
    }
    // A timeout falls through with the subscriber still recorded.
    if (received) return;
    {
        // Stays enabled: a frame that comes later is kept as usual.
        FramePtr dropped;
        boost::mutex::scoped_lock lock(cam.mutex);
        // Only clears the slot if no later enable has replaced this subscription; dropped is
        // destroyed after the unlock.
        if (cam.subscription == subscription) dropped = drop_frame_locked(cam);
    }
    throw ToviCamerasException(
        with_name("Timeout. Didn't receive data from camera '%1%'.", camera_name));
}

void CamerasController::disable_camera(const std::string& camera_name) {
    ensure_owned_by_this_process();
    require_recognized(camera_name);
    if (!is_camera_enabled(camera_name)) {
        TOVI_LOG(warning, kChannel) << "Camera '" << camera_name << "' not enabled.";
        return;
    }
    // The order matters: the topic closes before the counter is raised, so no frame of this
    // subscription lands after forget_frame.
    close_inbound(camera_topic(camera_name));
    _dds_subs_comp_image.erase(camera_name);
    forget_frame(camera(camera_name));
}

py::object CamerasController::take_snapshot(const std::string& camera_name, bool compressed) {
    ensure_owned_by_this_process();
    // An unknown name is never enabled, so it raises ToviCameraNotEnabled here.
    if (!is_camera_enabled(camera_name)) {
        throw ToviCameraNotEnabled(with_name("Camera '%1%' not enabled.", camera_name));
    }
    Camera& cam = camera(camera_name);
    // The frame is never written again once stored: it is converted without
    // the lock, and a frame that arrives meanwhile stays new.
    inbound::Seq seen;
    // Returns the stored frame and writes its sequence number into seen.
    const auto frame = cam.frame.get(seen);
    if (!frame) {
        throw ToviCamerasException(
            with_name("No frame received from camera '%1%' yet.", camera_name));
    }
    py::object result = snapshot_object(*frame, compressed);
    // Another thread may have taken a newer frame, or disabled the camera,
    // while this one was converted.
    boost::mutex::scoped_lock lock(cam.mutex);
    // Because take_locked never moves backwards, a newer sequence taken by another thread is not
    // rewound.
    take_locked(cam, seen);
    return result;
}

py::object CamerasController::snapshot_object(const CompressedImage& frame, bool compressed) const {
    // The array is always built, since the compressed result is the encoded bytes themselves.
    py::object result = encoded_array(_pynumpy, frame.data());
    if (compressed) return result;
    // No bytes decode to no image, as bytes that are not an image do.
    return frame.data().empty() ? py::object() : _pycv2.attr("imdecode")(result, 1);
}

bool CamerasController::check_new_data(const std::string& camera_name) {
    if (!is_camera_enabled(camera_name)) return false;
    const Camera& cam = *_cameras.at(camera_name);
    // Read without the lock, so the answer can be stale; take_new_snapshot checks again under the
    // mutex.
    return cam.frame.seq() != cam.taken.load();
}

bool CamerasController::take_new_snapshot(const std::string& camera_name, bool compressed,
                                          py::object& snapshot) {
    // Returns false without touching snapshot; the output is set only when true is returned.
    if (!check_new_data(camera_name)) return false;
    ensure_owned_by_this_process();
    Camera& cam = camera(camera_name);
    FramePtr frame;
    {
        boost::mutex::scoped_lock lock(cam.mutex);
        const inbound::Seq seen = cam.frame.seq();
        if (seen == cam.taken.load()) return false;  // another thread took it
        // Marked as taken before the conversion, so a concurrent caller cannot return the same
        // frame.
        take_locked(cam, seen);
        frame = cam.frame.get_locked();
    }
    // A cleared slot yields false, although its sequence is now counted as taken.
    if (!frame) return false;
    snapshot = snapshot_object(*frame, compressed);
    return true;
}

void CamerasController::create_frame_listener(const std::string& camera_name,
                                              const py::object& callback, bool compressed) {
    // Only the name is checked, so a listener can be created before its camera is enabled.
    require_recognized(camera_name);
    add_fast_listener(frame_listener_name(camera_name),
                      BaseListenerPtr(boost::make_shared<CameraFrameListener>(
                          this, callback, camera_name, compressed)));
}

void CamerasController::delete_frame_listener(const std::string& camera_name) {
    delete_listener(frame_listener_name(camera_name));
}

void CamerasController::set_streaming(const std::string& camera_name, bool enable) {
    auto request = boost::make_shared<CameraStreamingEnableReq>();
    request->enable(enable);
    request->camera_name(camera_name);
    // An encoder is named only when enabling; disabling sends an empty one.
    request->encoder(enable ? "raw" : "");
    StreamingClient::ResponseTypePtr reply;
    {
        // Copied while the GIL is held; if the participant is gone, no call is made and the
        // missing reply is reported below.
        const ddsinterface::DDSParticipantPtr dds_participant = participant();
        // The reply wait takes up to a second: let other Python threads run.
        ToviUtils::detail::ScopedGilRelease unlocked;
        if (dds_participant) reply = _dds_cli_camera_streaming_enable->call(request);
    }
    if (!reply) {
        throw ToviCamerasException(with_name(
            "No reply from the robot to the streaming request of camera '%1%'.", camera_name));
    }
    // Any non-zero code counts as a failure, and the robot's message is carried in the exception.
    if (reply->error_code() != 0) {
        throw ToviCamerasException(
            (boost::format("Could not enable streaming of camera '%1%': %2%") % camera_name %
             reply->error_msg())
                .str());
    }
}

void CamerasController::enable_camera_streaming(const std::string& camera_name) {
    set_streaming(camera_name, true);
}

void CamerasController::disable_camera_streaming(const std::string& camera_name) {
    set_streaming(camera_name, false);
}

void CamerasController::finish() {
    try {
        // Shut down already, or a forked child: nothing to switch off from here.
        if (!participant()) return;
    } catch (...) {
        return;
    }
    // Each camera is tried: one that fails must not keep the others streaming.
    for (const std::string& name : _available_cameras) {
        try {
            disable_camera_streaming(name);
        } catch (const std::exception& e) {
            TOVI_LOG(warning, kChannel) << e.what();
        } catch (...) {
            TOVI_LOG(warning, kChannel) << "Could not disable streaming of camera '" << name << "'";
        }
    }
}
