#include "controllers/sensors_controller.hpp"

#include <boost/format.hpp>
#include <boost/python.hpp>

#include <utility>

#include "dds_participant.hpp"
#include "exceptions/tovi_exception.hpp"
#include "listeners/sensors_listeners.hpp"
#include "utils.hpp"

namespace py = boost::python;

namespace {

// The robot bridge publishes the readings under this name; it is also the key
// of the subscriber on the participant.
const std::string kSensorsTopic = "SensorsTopic";

const char* const kNotAList = "'sensors_paths' must be a list of strings";

}  // namespace

SensorsController::SensorsController(std::string app_id,
                                     ddsinterface::DDSParticipantPtr dds_participant,
                                     bool comm_server_mode, const json& extra_info)
    : BaseController(std::move(app_id), std::move(dds_participant), comm_server_mode, extra_info),
      _sensors(_incoming_data_mutex) {
    _pyjson = py::import("json");
    if (!open_inbound<SensorsPubSubType>(kSensorsTopic, ddsinterface::config_subscriber::BIG_MSG,
                                         _sensors)) {
        throw ToviSensorsException("Could not create 'SensorsTopic' DDS subscriber");
    }
    if (!wait_for_available_data()) {
        // The subscriber stores into this object's slot: it goes before the slot does.
        release_endpoints();
        throw ToviSensorsException("Didn't received Sensors data");
    }
}

SensorsController::~SensorsController() {
    // Deleting a reader waits for its callbacks to end; none needs Python.
    ToviUtils::detail::ScopedGilRelease unlocked;
    release_endpoints();
}

void SensorsController::update_sensors_dict() {
    // In a forked child a DDS thread of the parent may have held the slot's mutex.
    ensure_owned_by_this_process();
    // The mutex is not held during the parse: the sample is shared, and a newer
    // one may replace it meanwhile without waiting for Python.
    inbound::Seq handled = _parsed;
    const inbound::Latest<Sensors>::Ptr sample = _sensors.newer_than(handled);
    if (!sample) return;
    const std::string& text = sample->data();
    // Invalid UTF-8, invalid JSON, a nesting beyond Python's recursion limit or a
    // top level that is no mapping raise here; nothing below changes then.
    const py::object parsed = _pyjson.attr("loads")(py::str(text.data(), text.size()));
    _sensors_data = py::dict(parsed);
    _parsed = handled;
}

py::dict SensorsController::get_all_sensors_values() {
    update_sensors_dict();
    return _sensors_data;
}

py::object SensorsController::get_sensor_value(const std::string& sensor_path) {
    update_sensors_dict();
    py::object current = _sensors_data;
    std::string::size_type start = 0;
    while (start <= sensor_path.size()) {
        std::string::size_type end = sensor_path.find('/', start);
        if (end == std::string::npos) end = sensor_path.size();
        if (end > start) {
            // KeyError and TypeError (a list or a scalar) reach the caller as they are.
            current = current[py::str(sensor_path.data() + start, end - start)];
        }
        start = end + 1;
    }
    return current;
}

std::vector<std::string> SensorsController::validated_paths(const py::object& sensors_paths,
                                                            ValueCheck accepts,
                                                            const char* refusal) {
    if (!PyList_Check(sensors_paths.ptr())) throw ToviSensorsInvalidPath(kNotAList);
    std::vector<std::string> paths;
    // The length is asked again each time: a list subclass may change itself.
    for (py::ssize_t i = 0; i < py::len(sensors_paths); ++i) {
        const py::object element = sensors_paths[i];
        py::extract<std::string> as_string(element);
        if (!as_string.check()) throw ToviSensorsInvalidPath(kNotAList);
        std::string path = as_string();
        if (!accepts(get_sensor_value(path))) {
            throw ToviSensorsInvalidPath((boost::format(refusal) % path).str());
        }
        paths.push_back(std::move(path));
    }
    return paths;
}

void SensorsController::create_threshold_listener(const std::string& listener_name,
                                                  const py::object& callback,
                                                  const py::object& sensors_paths,
                                                  double lower_bound, double higher_bound,
                                                  bool inside_range, bool abs_val) {
    std::vector<std::string> paths =
        validated_paths(sensors_paths, &ToviUtils::PythonUtils::check_if_float,
                        "Sensor '%1%' is not a continuous sensor.");
    if (lower_bound == DBL_MIN && higher_bound == DBL_MAX) {
        throw ToviInvalidNumericRange(
            "At least one of both 'lower_bound' or 'higher_bound' must be defined.");
    }
    add_listener(listener_name, BaseListenerPtr(new SensorsThresholdListener(
                                    this, callback, std::move(paths), lower_bound, higher_bound,
                                    inside_range, abs_val)));
}

void SensorsController::create_boolean_listener(const std::string& listener_name,
                                                const py::object& callback,
                                                const py::object& sensors_paths, bool logic_state) {
    std::vector<std::string> paths =
        validated_paths(sensors_paths, &ToviUtils::PythonUtils::check_if_bool,
                        "Sensor '%1%' is not a boolean sensor.");
    add_listener(listener_name, BaseListenerPtr(new SensorsBooleanListener(
                                    this, callback, std::move(paths), logic_state)));
}
