// The count of an endpoint's matches, as Fast DDS reports them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fastdds/dds/core/status/MatchedStatus.hpp>

namespace ddsinterface {
namespace detail {

/// The number of endpoints matched now, from what Fast DDS reports at each
/// match and unmatch. It calls a listener on the thread of each, two at once
/// at times (a lease that ends and an endpoint that matches), and may then
/// hand both calls the sum of both changes, 0, and the handle of the later
/// one; a report may also come after a later one. Its totals only grow, so
/// the largest seen give the count in any order of the reports. That rests
/// on how Fast DDS 2.9 updates them, without a lock: `current_count` before
/// `total_count`, so that a report read in between only lowers total minus
/// current, the endpoints gone, which a later report then raises.
///
/// A limit of the library: two reports of one endpoint that run at once (a
/// match and an unmatch) can both apply the same change. Fast DDS 2.9 writes
/// each change into one status per endpoint under its discovery mutex, but
/// reads it back for the endpoint's totals after letting go of that mutex,
/// so each may read the other's +1 or -1; and it adds the change to the
/// totals without a lock, so that one of two additions may be lost. The
/// totals, and the count here, are then off for good. Nothing tells: the 2.9
/// API lists no matched endpoints (`get_matched_subscriptions` and
/// `get_matched_publications` return RETCODE_UNSUPPORTED).
///
/// Not locked: the endpoint keeps it under its count's mutex.
class MatchTotals {
  public:
    /// Takes one report; true when it tells of an endpoint not matched before.
    bool take(const eprosima::fastdds::dds::MatchedStatus& status) {
        const bool joined = status.total_count > _matched_ever;
        _matched_ever = std::max(_matched_ever, status.total_count);
        _gone_ever = std::max(_gone_ever, status.total_count - status.current_count);
        return joined;
    }
    uint32_t current() const {
        return _matched_ever > _gone_ever ? static_cast<uint32_t>(_matched_ever - _gone_ever) : 0;
    }
    /// Endpoints matched so far, and gone so far.
    int32_t matched_ever() const { return _matched_ever; }
    int32_t gone_ever() const { return _gone_ever; }

  private:
    int32_t _matched_ever = 0;  // endpoints matched so far
    int32_t _gone_ever = 0;     // endpoints gone so far
};

}  // namespace detail
}  // namespace ddsinterface
