// The count of an endpoint's matches, as Fast DDS reports them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fastdds/dds/core/status/MatchedStatus.hpp>

namespace ddsinterface {
namespace detail {

/// The totals of a report, as read_counts() reads them.
struct MatchCounts {
    int32_t total = 0;    // endpoints matched so far
    int32_t current = 0;  // endpoints matched now
};

/// Reads the totals of the live status a listener is handed, which Fast DDS
/// may be changing meanwhile: `total_count` first, with acquire ordering, then
/// `current_count`, the reverse of the order in which Fast DDS writes them
/// (see MatchTotals for why).
inline MatchCounts read_counts(const eprosima::fastdds::dds::MatchedStatus& live) {
    MatchCounts counts;
    counts.total = __atomic_load_n(&live.total_count, __ATOMIC_ACQUIRE);
    counts.current = __atomic_load_n(&live.current_count, __ATOMIC_ACQUIRE);
    return counts;
}

/// The number of endpoints matched now, from what Fast DDS reports at each
/// match and unmatch. It calls a listener on the thread of each, two at once
/// at times (a lease that ends and an endpoint that matches), and may then
/// hand both calls the sum of both changes, 0, and the handle of the later
/// one; a report may also come after a later one. Its totals only grow, so
/// the largest seen give the count in any order of the reports.
///
/// That rests on the order in which the totals of a report are read. Fast DDS
/// 2.9 writes the status without a lock, on the thread of each match or
/// unmatch: `current_count`, then `total_count`, then the other endpoint's
/// handle (a reader's status: the handle before the total). read_counts()
/// reads them in the reverse order, `total_count` first, with acquire
/// ordering so that no later load is made before it, then `current_count`.
/// Where stores are seen in the order the program makes them, as on x86-64,
/// a new total then comes only with its new current: a report read while the
/// next change is half applied may pair the old total with a raised current,
/// which only lowers total minus current, the endpoints gone, and a later
/// report raises it again; never the new total with the old current, which
/// would count an endpoint gone that has not. Where stores may be seen out of
/// order, that pairing is possible. The other endpoint's handle, read after
/// the counts, is that of the change read or of a later one, or torn between
/// the two; on a writer's status, which stores it after the total, it may
/// also be that of the change before the counts read.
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
    /// Takes one report, the live status Fast DDS hands a listener; true when
    /// it tells of an endpoint not matched before.
    bool take(const eprosima::fastdds::dds::MatchedStatus& live) { return take(read_counts(live)); }
    bool take(const MatchCounts& counts) {
        const bool joined = counts.total > _matched_ever;
        _matched_ever = std::max(_matched_ever, counts.total);
        _gone_ever = std::max(_gone_ever, counts.total - counts.current);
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
