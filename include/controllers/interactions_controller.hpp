// The robot's LED interactions: one sample per request, checked against the
// groups that the enabling reply announced.
#pragma once

#include <boost/shared_ptr.hpp>

#include <string>

#include "InteractionLedsPubSubTypes.h"
#include "controllers/base_controller.hpp"
#include "dds_publisher.hpp"

class InteractionsController : public BaseController {
  public:
    InteractionsController(std::string app_id, ddsinterface::DDSParticipantPtr dds_participant,
                           bool comm_server_mode, const json& extra_info);
    ~InteractionsController() override;

    void led_interaction(std::string group, int id, double duration);

  protected:
    void release_endpoints() override;

  private:
    ddsinterface::DDSPublisher<InteractionLedsPubSubType>* _dds_pub_interleds;
};

typedef boost::shared_ptr<InteractionsController> InteractionsControllerPtr;
