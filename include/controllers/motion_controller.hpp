// Velocity commands for the mobile base: one Twist sample per command.
#pragma once

#include <boost/shared_ptr.hpp>

#include <mutex>
#include <string>

#include "controllers/base_controller.hpp"
#include "dds_publisher.hpp"
#include "TwistPubSubTypes.h"

class MotionController : public BaseController {
  public:
    MotionController(std::string app_id, ddsinterface::DDSParticipantPtr dds_participant,
                     bool comm_server_mode, const json& extra_info);
    ~MotionController() override;

    void set_velocities(double x, double y, double w, double time = 0.0);
    void stop_motion();

  protected:
    void release_endpoints() override;

  private:
    void reset_cmd_vel();
    void publish_cmd_vel();
    // Sets and publishes the one reused sample; an all-zero command when stop.
    void send_command(double x, double y, double w, double time);

    ddsinterface::DDSPublisher<TwistPubSubType>* _dds_pub_cmd_vel;
    boost::shared_ptr<Twist> _cmd_vel;
    // Guards the reused sample and the publisher pointer: commands are sent
    // without the interpreter lock, so two Python threads may send at once.
    std::mutex _cmd_vel_mutex;
};

typedef boost::shared_ptr<MotionController> MotionControllerPtr;
