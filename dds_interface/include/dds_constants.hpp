// Constants of the DDS interface library.
#pragma once

#include <cstdint>
#include <string>

namespace ddsinterface {

/// Participant name of the domain monitor (is_domain_free).
inline const std::string MONITOR_PARTICIPANT_NAME = "domain_monitor";
/// How long the domain monitor listens for other participants.
inline constexpr int MONITOR_TIMEOUT_MS = 500;

/// Consecutive failed takes after which a data notification gives up; the
/// samples left in the reader are taken at the next notification.
inline constexpr uint32_t TAKE_MAX_FAILURES = 16;

/// A client waits up to this long for each reply sample...
inline constexpr uint32_t CLIENT_REPLY_WAIT_MS = 1000;
/// ...but a call never lasts longer than this after its request was written,
/// however many replies meant for other clients keep arriving.
inline constexpr uint32_t CLIENT_CALL_LIMIT_MS = 3000;

/// A call waits until the client has been ready this long. The server's
/// best-effort request reader drops what a writer sends before the server has
/// matched that writer (its reply writer likewise skips readers it has not
/// matched), and the client may see the server's endpoints first. When the
/// client's announcements reached the server before the server had discovered
/// this participant, the server matches the client's endpoints only at its
/// first acknowledgement request, 70 ms after that discovery (Fast DDS's
/// initial acknack delay), plus response delays and scheduling. Measured
/// under CPU load: about 5 % of first requests lost at 40 to 60 ms, none at 80
/// to 150 ms; beside the parallel test suite 1 in 150 still at 100 and 150 ms.
/// A lost discovery datagram is repaired only at a later heartbeat, which no
/// wait of this size covers.
inline constexpr uint32_t CLIENT_READY_SETTLE_MS = 150;

/// Requests a server keeps queued (asynchronous) or pending (polled); when
/// full, the oldest is dropped: its client has given up long before.
inline constexpr std::size_t SERVER_MAX_QUEUED_REQUESTS = 1000;
/// The asynchronous server serves at most one request per period.
inline constexpr int SERVER_WORKER_PERIOD_MS = 10;
/// Acknowledgement wait of WAIT_ACK publishers and servers.
inline constexpr int ACK_WAIT_MS = 1000;

}  // namespace ddsinterface
