/*
 * Builds the simulator's Config from a built-in JSON document overridden by a user document.
 * load_file reads and parses a file and hands it to from_json. from_json merges the overrides onto
 * default_document(), checks each section and converts it into the typed fields. It keeps "robot"
 * and "world" as raw JSON for the modules and the merged whole as `effective`. Every rejected
 * value raises ConfigError with a message naming its key path, and defaults() runs the same path
 * with an empty object, so the built-in values are checked too.
 */
#include "config.hpp"

#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "names.hpp"

namespace robot_bridge_sim {

namespace {

// Kept in step with default_config.json (a test compares the two). The
// default permissions grant every controller name: default_document() adds them.
const char* const kDefaults = R"json({
  "registration": {
    "app_permissions": {},
    "comm_server_permissions": "communication",
    "refuse": {},
    "max_apps": 64
  },
  "enabling": {
    "refuse": {},
    "extra_info": {},
    "extra_info_text": {}
  },
  "services": {
    "reply_hold_ms": 500,
    "reply_delay_ms": 0
  },
  "clock": {
    "factor": 1.0
  },
  "robot": {
    "arms": {
      "left_arm": {
        "shoulder": {"type": "revolute", "min": -1.57, "max": 1.57},
        "elbow": {"type": "revolute", "min": 0.0, "max": 2.5},
        "gripper": {"type": "prismatic", "min": 0.0, "max": 0.08}
      },
      "right_arm": {
        "shoulder": {"type": "revolute", "min": -1.57, "max": 1.57},
        "elbow": {"type": "revolute", "min": 0.0, "max": 2.5},
        "gripper": {"type": "prismatic", "min": 0.0, "max": 0.08}
      }
    },
    "cameras": ["head", "base"],
    "camera_frames": {"width": 320, "height": 240, "rate_hz": 10, "quality": 80},
    "camera_heartbeat_ms": 10,
    "leds": {
      "eyes": {"num_interactions": 3},
      "chest": {"num_interactions": 5}
    },
    "start_pose": [0.0, 0.0, 0.0],
    "lidar": {
      "rate_hz": 10.0,
      "angle_min": -2.0943951023931953,
      "angle_max": 2.0943951023931953,
      "beams": 241,
      "range_max": 8.0
    },
    "sensors": {
      "period_ms": 100,
      "document": {
        "temperature": 21.5,
        "pressure": 101.3,
        "imu": {"acc": {"x": 0.0, "y": 0.0, "z": 9.81}, "gyro": {"x": 0.0, "y": 0.0, "z": 0.0}},
        "line_sensor": {"left": false, "right": false},
        "sonar": {"front": 1.5, "rear": 2.0},
        "color_sensor": {"r": 0.5, "g": 0.5, "b": 0.5}
      },
      "vary": {
        "temperature": {"amplitude": 0.5, "period_ms": 60000},
        "sonar/front": {"amplitude": 0.5, "period_ms": 10000},
        "line_sensor/left": {"period_ms": 4000}
      }
    },
    "arm_speed": 1.0,
    "arm_positions_period_ms": 50,
    "arm_pose_time_ms": 300
  },
  "world": {
    "bounds": [-5.0, -5.0, 5.0, 5.0],
    "walls": [],
    "obstacles": []
  }
})json";

// Quotes a key path for messages: where("services", "reply_delay_ms") gives
// 'services.reply_delay_ms', and an empty section gives just 'reply_delay_ms'.
std::string where(const std::string& section, const std::string& key) {
    return section.empty() ? "'" + key + "'" : "'" + section + "." + key + "'";
}

// Every check in this file goes through here, so all failures reach callers as ConfigError
// carrying `what`.
void require(bool ok, const std::string& what) {
    if (!ok) throw ConfigError(what);
}

// whole_number enforces 0 to UINT32_MAX first, so the cast never truncates; 5000000000 is refused
// rather than wrapped.
uint32_t to_uint32(const Json& v, const std::string& name) {
    return static_cast<uint32_t>(whole_number(v, name, 0, std::numeric_limits<uint32_t>::max()));
}

std::string to_string(const Json& v, const std::string& name) {
    require(v.is_string(), name + " must be a string");
    return v.get<std::string>();
}

// A permission text, given as the text itself or as a list of names.
std::string to_permissions(const Json& v, const std::string& name) {
    // ["a", "b"] becomes "a b" and an empty list an empty text; one non-string item anywhere
    // refuses the whole value.
    if (v.is_string()) return v.get<std::string>();
    require(v.is_array(), name + " must be a string or a list of strings");
    std::string text;
    for (const auto& item : v) {
        require(item.is_string(), name + " must be a string or a list of strings");
        text += (text.empty() ? "" : " ") + item.get<std::string>();
    }
    return text;
}

// Keys left out keep the Refusal defaults, so {} gives error 2 with an empty message.
// is_number_unsigned rejects negatives and fractions before the 255 bound is tested, which keeps
// the uint8_t conversion exact.
Refusal to_refusal(const Json& v, const std::string& name) {
    require(v.is_object(), name + " must be an object with 'error' and 'error_msg'");
    Refusal r;
    for (const auto& [key, value] : v.items()) {
        if (key == "error") {
            require(value.is_number_unsigned() && value.get<uint64_t>() <= 255,
                    name + ".error must be a whole number from 0 to 255");
            r.error = value.get<uint8_t>();
        } else if (key == "error_msg") {
            r.error_msg = to_string(value, name + ".error_msg");
        } else {
            throw ConfigError("unknown key " + where(name, key));
        }
    }
    return r;
}

// Each member is converted with its key path as name, so a bad entry is reported as, say,
// 'enabling.refuse.arms'. The result is a std::map, ordered by key rather than by the file.
template <class T, class F>
std::map<std::string, T> to_map(const Json& v, const std::string& name, F convert) {
    require(v.is_object(), name + " must be an object");
    std::map<std::string, T> out;
    for (const auto& [key, value] : v.items()) out[key] = convert(value, where(name, key));
    return out;
}

// Overrides replace whole values one level below the sections: a file that
// sets "robot.cameras" replaces the list, and keeps the defaults of the rest.
Json merge(Json base, const Json& overrides) {
    require(overrides.is_object(), "the configuration must be a JSON object");
    for (const auto& [section, values] : overrides.items()) {
        require(base.contains(section), "unknown key '" + section + "'");
        require(values.is_object(), "'" + section + "' must be an object");
        for (const auto& [key, value] : values.items()) {
            // The robot description takes new keys only where a module reads them.
            require(base[section].contains(key), "unknown key " + where(section, key));
            base[section][key] = value;
        }
    }
    return base;
}

Json default_document() {
    Json doc = Json::parse(kDefaults);
    doc["registration"]["permissions"] =
        to_permissions(Json(names::kControllerNames), "the controller names");
    return doc;
}

}  // namespace

// is_number_integer excludes JSON floats, so 3.0 is refused like 3.5. Because && short-circuits,
// the int64 read for the min test happens only once an unsigned value is known to be at most max,
// so it cannot come out negative.
int64_t whole_number(const Json& v, const std::string& name, int64_t min, int64_t max) {
    // An unsigned value above the signed range must not wrap into it.
    const bool ok = v.is_number_integer() &&
                    (v.is_number_unsigned() ? v.get<uint64_t>() <= static_cast<uint64_t>(max)
                                            : v.get<int64_t>() <= max) &&
                    v.get<int64_t>() >= min;
    require(ok, name + " must be a whole number from " + std::to_string(min) + " to " +
                    std::to_string(max));
    return v.get<int64_t>();
}

Config Config::defaults() {
    return from_json(Json::object());
}

Config Config::from_json(const Json& overrides) {
    Config c;
    // Merging first means an unknown key is reported before the type of any known one is checked.
    c.effective = merge(default_document(), overrides);
    const Json& reg = c.effective["registration"];
    c.registration.permissions = to_permissions(reg["permissions"], "'registration.permissions'");
    c.registration.app_permissions =
        to_map<std::string>(reg["app_permissions"], "registration.app_permissions", to_permissions);
    c.registration.comm_server_permissions =
        to_permissions(reg["comm_server_permissions"], "'registration.comm_server_permissions'");
    c.registration.refuse = to_map<Refusal>(reg["refuse"], "registration.refuse", to_refusal);
    c.registration.max_apps = to_uint32(reg["max_apps"], "'registration.max_apps'");

    const Json& en = c.effective["enabling"];
    c.enabling.refuse = to_map<Refusal>(en["refuse"], "enabling.refuse", to_refusal);
    require(en["extra_info"].is_object(), "'enabling.extra_info' must be an object");
    // Each document is stored as its compact dump, e.g. {"a": 1} becomes {"a":1}, under its
    // controller name.
    for (const auto& [name, doc] : en["extra_info"].items()) {
        c.enabling.extra_info_text[name] = doc.dump();
    }
    // A text is sent as it is, JSON or not, and wins over a document.
    for (const auto& [name, text] :
         to_map<std::string>(en["extra_info_text"], "enabling.extra_info_text", to_string)) {
        c.enabling.extra_info_text[name] = text;
    }

    const Json& sv = c.effective["services"];
    c.services.reply_hold_ms = to_uint32(sv["reply_hold_ms"], "'services.reply_hold_ms'");
    c.services.reply_delay_ms = to_uint32(sv["reply_delay_ms"], "'services.reply_delay_ms'");

    // is_number accepts integers too, so "factor": 2 reads as 2.0; 0 is allowed.
    const Json& factor = c.effective["clock"]["factor"];
    require(factor.is_number() && factor.get<double>() >= 0 && factor.get<double>() <= 1e6,
            "'clock.factor' must be a number from 0 to 1000000");
    c.clock.factor = factor.get<double>();

    // Only copied here: the arms module, for one, checks its own keys when it is built and throws
    // ConfigError itself.
    c.robot = c.effective["robot"];
    c.world = c.effective["world"];
    return c;
}

// A file that cannot be opened, a JSON syntax error and a failed check all surface as ConfigError,
// the first two naming the path. The whole file is read into memory before parsing.
Config Config::load_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw ConfigError("cannot read the configuration file '" + path + "'");
    std::stringstream text;
    text << in.rdbuf();
    Json doc;
    try {
        doc = Json::parse(text.str());
    } catch (const Json::parse_error& e) {
        throw ConfigError("'" + path + "' is not valid JSON: " + e.what());
    }
    return from_json(doc);
}

}  // namespace robot_bridge_sim
