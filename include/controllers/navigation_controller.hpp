// Navigation goals for the mobile base: one goal at a time, the bridge's status
// decides what is allowed, and a goal callback fires once when a goal ends.
#pragma once

#include <boost/python/object.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <mutex>
#include <string>

#include "NavigationGoalPubSubTypes.h"
#include "NavigationStatusPubSubTypes.h"
#include "controllers/base_controller.hpp"
#include "controllers/goal_callback.hpp"
#include "dds_publisher.hpp"
#include "dds_subscriber.hpp"
#include "listeners/python_callback.hpp"

enum NavStatusEnum : int32_t { success = 0, error = 1, navigating = 2 };

class NavigationController : public BaseController {
  public:
    NavigationController(std::string app_id, ddsinterface::DDSParticipantPtr dds_participant,
                         bool comm_server_mode, const json& extra_info);
    ~NavigationController() override;

    void navigate_to_coordinate(double x, double y, double angle = 0.0, bool degrees = false,
                                boost::python::object callback = boost::python::object());
    void cancel_goal();
    bool is_navigating();
    bool was_successful();

    void finish() override;

  protected:
    void check_listeners_internal() override;
    void release_endpoints() override;

  private:
    // The status byte as it arrived (0 to 255); success before the first.
    static int status_of(const boost::shared_ptr<NavigationStatus>& sample) {
        return sample ? sample->status() : success;
    }
    int status();
    // _publish_mutex held, the interpreter lock not: a goal's status check and
    // publish are one step for other goals.
    void publish_goal_locked(bool cancel, double x, double y, double angle);

    ddsinterface::DDSPublisher<NavigationGoalPubSubType>* _dds_pub_nav_goal;
    ddsinterface::DDSSubscriber<NavigationStatusPubSubType>* _dds_sub_nav_status;
    boost::mutex _status_mutex;
    // The bridge's last status. Statuses that arrive while a goal is being
    // published are held back until it is: they come after the goal. Its
    // count of samples stands for the "new status" mark: the mark is set while
    // the count differs from the one the last fired goal callback consumed.
    inbound::HoldableLatest<NavigationStatus> _status_slot;
    GoalCallback<NavigationStatus> _goal;
};

typedef boost::shared_ptr<NavigationController> NavigationControllerPtr;
