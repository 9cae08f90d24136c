// The listeners of the sensors controller: each reads all of its paths on
// every poll outside the hold-off and fires when any of them meets its condition.
#pragma once

#include <boost/python/object_fwd.hpp>

#include <string>
#include <vector>

#include "listeners/condition_listener.hpp"

class SensorsController;

// Fires when a value enters the band [lower, higher] (inside_range) or leaves
// it (not inside_range).
class SensorsThresholdListener : public ConditionListener {
  public:
    SensorsThresholdListener(SensorsController* ctrl_ptr, const boost::python::object& callback,
                             std::vector<std::string> sensors_paths, double lower_bound,
                             double higher_bound, bool inside_range, bool abs_val);

  protected:
    bool condition() override;

  private:
    SensorsController* _ctrl_ptr;
    std::vector<std::string> _sensors_paths;
    double _lower_bound;
    double _higher_bound;
    bool _inside_range;
    bool _abs_val;
};

// Fires when a value takes the state logic_state.
class SensorsBooleanListener : public ConditionListener {
  public:
    SensorsBooleanListener(SensorsController* ctrl_ptr, const boost::python::object& callback,
                           std::vector<std::string> sensors_paths, bool logic_state);

  protected:
    bool condition() override;

  private:
    SensorsController* _ctrl_ptr;
    std::vector<std::string> _sensors_paths;
    double _logic_state;  // 1.0 or 0.0
};
