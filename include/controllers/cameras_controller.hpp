// The robot's cameras: the compressed frames of each enabled camera, handed to
// Python as numpy arrays of the encoded bytes or as images decoded by cv2, and
// the switch of each camera's stream at the robot bridge.
#pragma once

#include <boost/python/list.hpp>
#include <boost/python/object.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CameraStreamingEnablePubSubTypes.h"
#include "CompressedImagePubSubTypes.h"
#include "controllers/base_controller.hpp"
#include "dds_client.hpp"
#include "dds_subscriber.hpp"

class CamerasController : public BaseController {
  public:
    CamerasController(std::string app_id, ddsinterface::DDSParticipantPtr dds_participant,
                      bool comm_server_mode, const json& extra_info);
    ~CamerasController() override;

    boost::python::list get_available_cameras() const;
    void enable_camera(const std::string& camera_name);
    void disable_camera(const std::string& camera_name);
    boost::python::object take_snapshot(const std::string& camera_name, bool compressed = false);
    void create_frame_listener(const std::string& camera_name,
                               const boost::python::object& callback, bool compressed = false);
    void delete_frame_listener(const std::string& camera_name);
    void enable_camera_streaming(const std::string& camera_name);
    void disable_camera_streaming(const std::string& camera_name);

    // Switches every camera's stream off; never throws (it runs in the
    // handle's shut-down).
    void finish() override;

    bool check_new_data(const std::string& camera_name);
    // The frame listener's snapshot: false unless the camera is enabled and
    // holds a frame that nothing took yet. The frame counts as taken from
    // here on, so that concurrent polls never hand it out twice.
    bool take_new_snapshot(const std::string& camera_name, bool compressed,
                           boost::python::object& snapshot);
    bool is_camera_recognized(const std::string& camera_name) const;
    bool is_camera_enabled(const std::string& camera_name) const;

  protected:
    void release_endpoints() override;

  private:
    typedef ddsinterface::DDSClient<CameraStreamingEnableReqPubSubType,
                                    CameraStreamingEnableRespPubSubType>
        StreamingClient;

    // Everything of one available camera. Made by the constructor, one per
    // name, and never removed: a frame callback only ever changes values.
    struct Camera {
        Camera() : frame(mutex) {}
        boost::mutex mutex;
        inbound::Latest<CompressedImage> frame;
        // The frame count at the last snapshot, enabling or disabling: a
        // frame is new while the slot counted more. Written under the mutex
        // and never moved backwards, as Python threads snapshot, enable and
        // disable at once; an idle poll reads it without the mutex.
        std::atomic<inbound::Seq> taken{0};
        // Subscriptions opened or ended so far, under the mutex: an enabling
        // waits for a frame of its own subscription.
        uint64_t subscription = 0;
    };

    Camera& camera(const std::string& camera_name);
    void require_recognized(const std::string& camera_name) const;
    // Empties the frame slot; what it held no longer counts as new. A
    // subscription opened before ends here: returns the next one's number.
    uint64_t forget_frame(Camera& cam);
    typedef inbound::Latest<CompressedImage>::Ptr FramePtr;
    // Mutex held: frames up to `seen` count as taken.
    static void take_locked(Camera& cam, inbound::Seq seen);
    // Mutex held: empties the slot, what it held taken; returns it for
    // release after unlocking.
    static FramePtr drop_frame_locked(Camera& cam);
    boost::python::object snapshot_object(const CompressedImage& frame, bool compressed) const;
    void set_streaming(const std::string& camera_name, bool enable);

    std::map<std::string, ddsinterface::DDSSubscriber<CompressedImagePubSubType>*>
        _dds_subs_comp_image;
    std::vector<std::string> _available_cameras;
    std::map<std::string, std::unique_ptr<Camera>> _cameras;
    StreamingClient* _dds_cli_camera_streaming_enable;
    boost::python::object _pynumpy;
    boost::python::object _pycv2;
};

typedef boost::shared_ptr<CamerasController> CamerasControllerPtr;
