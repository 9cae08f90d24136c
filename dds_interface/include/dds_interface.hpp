// The whole DDS interface: participant, endpoints, option flags, domain monitor.
#pragma once

#include "dds_client.hpp"
#include "dds_constants.hpp"
#include "dds_participant.hpp"
#include "dds_publisher.hpp"
#include "dds_qos.hpp"
#include "dds_server.hpp"
#include "dds_subscriber.hpp"
#include "dds_tools.hpp"
