// Constants shared by the logging, the application core and the controllers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "controller_names.hpp"

// Published as tovi.__version__.
inline const std::string TOVI_VERSION = "0.7.0rc1";

namespace ddsmessages {
// Version of the DDS data types, sent to the robot bridge at registration.
inline const std::string DDS_INTERFACE_VERSION = "0.5.0";
}  // namespace ddsmessages

// App id reserved for the communication-server handle.
inline const std::string COMM_SERVER_MODE_APP_NAME = "comm_server_mode";
// Retries after the first connection attempt of a communication-server handle.
inline const int DDSBRIDGE_NUM_TRIES = 5;
// Milliseconds slept before each of those retries.
inline const int DDSBRIDGE_TIME_CONN = 5000;

// Log files: <folder>/LOGGING_PREFIX.<counter>.<date>_<time>.log
inline const std::string LOGGING_PREFIX = "tovi";
inline const uint32_t LOGGING_ROTATION_SIZE = 1048576;     // 1 MiB per file
inline const uint32_t LOGGING_MAX_SIZE = 67108864;         // 64 MiB for all files of a folder
inline const uint32_t LOGGING_MIN_FREE_SPACE = 134217728;  // 128 MiB kept free on the drive
inline const uint32_t LOGGING_MAX_FILES = 64;

// Controller names that an application may ask to enable, in this order.
inline const std::vector<std::string> available_controllers(ddsmessages::CONTROLLER_NAMES.begin(),
                                                            ddsmessages::CONTROLLER_NAMES.end());
