// The robot's laser scans: the latest scan's ranges and geometry, a test for
// anything within a distance band inside an angle window, and obstacle
// listeners. Windows are located with the first scan's geometry; the ranges
// come from the latest scan.
#pragma once

#include <boost/python/dict.hpp>
#include <boost/python/list.hpp>
#include <boost/python/object.hpp>
#include <boost/shared_ptr.hpp>

#include <limits>
#include <string>

#include "controllers/base_controller.hpp"
#include "LaserScanPubSubTypes.h"
#include "listeners/condition_listener.hpp"

typedef boost::shared_ptr<LaserScan> LaserScanPtr;

class LidarController : public BaseController {
  public:
    static constexpr double kNoLowerDistance = 0.0;
    static constexpr double kNoHigherDistance = std::numeric_limits<double>::max();

    LidarController(std::string app_id, ddsinterface::DDSParticipantPtr dds_participant,
                    bool comm_server_mode, const json& extra_info);
    ~LidarController() override;

    boost::python::list get_raw_data();
    boost::python::dict get_laser_info(bool degrees);
    bool check_obstacle(double lower_angle, double higher_angle,
                        double lower_distance = kNoLowerDistance,
                        double higher_distance = kNoHigherDistance, bool degrees = false);
    // The window test without argument checks; angles in radians.
    bool check_obstacle_(double lower_angle, double higher_angle, double lower_distance,
                         double higher_distance);
    void create_obstacle_listener(std::string listener_name, const boost::python::object& callback,
                                  double lower_angle, double higher_angle,
                                  double lower_distance = kNoLowerDistance,
                                  double higher_distance = kNoHigherDistance, bool degrees = false);

  private:
    // The checks that check_obstacle and create_obstacle_listener share, in
    // their order; with `degrees` the angles come back in radians.
    void check_arguments(double& lower_angle, double& higher_angle, double lower_distance,
                         double higher_distance, bool degrees) const;

    inbound::Latest<LaserScan> _laser_scan;
    // Set once, from the first scan, before _available_data; never again.
    double _lower_angle_laser;
    double _higher_angle_laser;
    double _angle_step;
};

typedef boost::shared_ptr<LidarController> LidarControllerPtr;

class LidarObstacleListener : public ConditionListener {
  public:
    // The angles in radians.
    LidarObstacleListener(LidarController* ctrl_ptr, const boost::python::object& callback,
                          double lower_angle, double higher_angle, double lower_distance,
                          double higher_distance);

  protected:
    bool condition() override;

  private:
    LidarController* _lidar_ptr;  // the owning controller, typed
    double _lower_angle;
    double _higher_angle;
    double _lower_distance;
    double _higher_distance;
};
