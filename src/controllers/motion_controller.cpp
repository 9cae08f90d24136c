#include "controllers/motion_controller.hpp"

#include "dds_names/dds_names.hpp"
#include "dds_participant.hpp"
#include "exceptions/tovi_exception.hpp"
#include "utils.hpp"

MotionController::MotionController(std::string app_id,
                                   ddsinterface::DDSParticipantPtr dds_participant,
                                   bool comm_server_mode, const json& extra_info)
    : BaseController(std::move(app_id), std::move(dds_participant), comm_server_mode, extra_info),
      _dds_pub_cmd_vel(nullptr) {
    _dds_pub_cmd_vel =
        open_outbound<TwistPubSubType>(DDS_CMDVEL_TOPIC, ddsinterface::config_publisher::WAIT_ACK);
    if (!_dds_pub_cmd_vel) throw ToviMotionException("Could not create CmdVel DDS publisher");
    _cmd_vel.reset(new Twist());
}

MotionController::~MotionController() {
    // The stop command waits up to a second for its acknowledgement.
    ToviUtils::detail::ScopedGilRelease unlocked;
    release_endpoints();
}

void MotionController::release_endpoints() {
    // In a forked child the publisher's threads stayed in the parent.
    if (!owned_by_this_process()) return;
    {
        std::lock_guard<std::mutex> lock(_cmd_vel_mutex);
        if (_dds_pub_cmd_vel) {
            // The robot must not keep moving on the last command once nobody controls it.
            reset_cmd_vel();
            publish_cmd_vel();
            _dds_pub_cmd_vel = nullptr;
        }
    }
    BaseController::release_endpoints();
}

void MotionController::reset_cmd_vel() {
    _cmd_vel->linear().x(0.0);
    _cmd_vel->linear().y(0.0);
    _cmd_vel->linear().z(0.0);
    _cmd_vel->angular().x(0.0);
    _cmd_vel->angular().y(0.0);
    _cmd_vel->angular().z(0.0);
    _cmd_vel->time(0.0);
}

void MotionController::publish_cmd_vel() {
    _dds_pub_cmd_vel->publish(_cmd_vel);
}

void MotionController::send_command(double x, double y, double w, double time) {
    ensure_owned_by_this_process();
    // The acknowledgement wait can take up to a second: let other Python threads run.
    ToviUtils::detail::ScopedGilRelease unlocked;
    std::lock_guard<std::mutex> lock(_cmd_vel_mutex);
    // Shut down (interpreter exit): nothing to send through.
    if (!participant() || !_dds_pub_cmd_vel) return;
    reset_cmd_vel();
    _cmd_vel->linear().x(x);
    _cmd_vel->linear().y(y);
    _cmd_vel->angular().z(w);
    _cmd_vel->time(time);
    publish_cmd_vel();
}

void MotionController::set_velocities(double x, double y, double w, double time) {
    send_command(x, y, w, time);
}

void MotionController::stop_motion() {
    send_command(0.0, 0.0, 0.0, 0.0);
}
