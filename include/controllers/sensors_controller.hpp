// The robot's sensor readings: one JSON text per sample, parsed into a Python
// dict on the first request after it arrived, read whole or by a "/"-separated
// path; threshold and boolean listeners over the values of several paths.
#pragma once

#include <boost/python/dict.hpp>
#include <boost/python/object.hpp>
#include <boost/shared_ptr.hpp>

#include <cfloat>
#include <string>
#include <vector>

#include "SensorsPubSubTypes.h"
#include "controllers/base_controller.hpp"

// The sensors a robot may have. No operation consults them: whether a path
// names a continuous or a boolean sensor is decided by the type of its value.
inline const std::vector<std::string> list_sensors = {"temperature", "pressure", "imu",
                                                      "line_sensor", "sonar",    "color_sensor"};
inline const std::vector<std::string> continous_sensors = {"temperature", "pressure", "imu",
                                                           "sonar", "color_sensor"};
inline const std::vector<std::string> boolean_sensors = {"line_sensor"};

class SensorsController : public BaseController {
  public:
    SensorsController(std::string app_id, ddsinterface::DDSParticipantPtr dds_participant,
                      bool comm_server_mode, const json& extra_info);
    ~SensorsController() override;

    // Parses the latest text if it was not parsed yet. A parse that raises
    // keeps the last good document and leaves the text to be parsed again.
    void update_sensors_dict();
    boost::python::dict get_all_sensors_values();
    boost::python::object get_sensor_value(const std::string& sensor_path);

    // Both bounds at their defaults mean that neither was given.
    void create_threshold_listener(const std::string& listener_name,
                                   const boost::python::object& callback,
                                   const boost::python::object& sensors_paths,
                                   double lower_bound = DBL_MIN, double higher_bound = DBL_MAX,
                                   bool inside_range = true, bool abs_val = false);
    void create_boolean_listener(const std::string& listener_name,
                                 const boost::python::object& callback,
                                 const boost::python::object& sensors_paths,
                                 bool logic_state = true);

  private:
    typedef bool (*ValueCheck)(const boost::python::object&);
    // The paths of a list of strings, each naming a value that `accepts`;
    // ToviSensorsInvalidPath with `refusal` (%1%: the path) otherwise.
    std::vector<std::string> validated_paths(const boost::python::object& sensors_paths,
                                             ValueCheck accepts, const char* refusal);

    inbound::Latest<Sensors> _sensors;  // the latest text, as received
    inbound::Seq _parsed = 0;           // the sample _sensors_data was parsed from
    boost::python::dict _sensors_data;
    boost::python::object _pyjson;
};

typedef boost::shared_ptr<SensorsController> SensorsControllerPtr;
