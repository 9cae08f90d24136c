/*
 * Two listeners whose condition() reads every listed sensor path through the controller and
 * returns true when at least one reading matches. For the threshold listener, a match is a value,
 * or its absolute value, inside the closed range [lower, higher], or outside it when inside_range
 * is false. For the boolean listener, a match is a reading equal to the configured logic state.
 * Both pass the controller and callback on to ConditionListener.
 */
#include "listeners/sensors_listeners.hpp"

#include <boost/python.hpp>

#include <cmath>
#include <utility>

#include "controllers/sensors_controller.hpp"

SensorsThresholdListener::SensorsThresholdListener(SensorsController* ctrl_ptr,
                                                   const boost::python::object& callback,
                                                   std::vector<std::string> sensors_paths,
                                                   double lower_bound, double higher_bound,
                                                   bool inside_range, bool abs_val)
    : ConditionListener(ctrl_ptr, callback),
      _ctrl_ptr(ctrl_ptr),
      _sensors_paths(std::move(sensors_paths)),
      _lower_bound(lower_bound),
      _higher_bound(higher_bound),
      _inside_range(inside_range),
      _abs_val(abs_val) {}

bool SensorsThresholdListener::condition() {
    // An empty path list leaves this false, so the condition never holds.
    bool any = false;
    // Every path is read, also after a match: a path gone from the document is
    // reported at once.
    for (const std::string& path : _sensors_paths) {
        // A reading that Python cannot convert to a float makes extract throw instead of counting
        // as a miss.
        double v = boost::python::extract<double>(_ctrl_ptr->get_sensor_value(path));
        if (_abs_val) v = std::fabs(v);
        // Example: bounds -1 and 1 with abs_val, reading -0.5 gives 0.5, which is in range, so
        // true; with inside_range false it becomes false. A NaN reading counts as outside.
        bool t = _lower_bound <= v && v <= _higher_bound;  // false for NaN
        if (!_inside_range) t = !t;
        any = any || t;
    }
    return any;
}

SensorsBooleanListener::SensorsBooleanListener(SensorsController* ctrl_ptr,
                                               const boost::python::object& callback,
                                               std::vector<std::string> sensors_paths,
                                               bool logic_state)
    : ConditionListener(ctrl_ptr, callback),
      _ctrl_ptr(ctrl_ptr),
      _sensors_paths(std::move(sensors_paths)),
      _logic_state(logic_state ? 1.0 : 0.0) {}

bool SensorsBooleanListener::condition() {
    bool any = false;
    for (const std::string& path : _sensors_paths) {
        const bool v = boost::python::extract<bool>(_ctrl_ptr->get_sensor_value(path));
        // The wanted state is stored as 1.0 or 0.0, so the reading is converted the same way
        // before comparing.
        any = any || (v ? 1.0 : 0.0) == _logic_state;
    }
    return any;
}
