// Which requesters a service's reply writer has matched, by participant.
#pragma once

#include "detail/match_totals.hpp"

#include <fastdds/dds/core/status/PublicationMatchedStatus.hpp>
#include <fastdds/rtps/common/Guid.h>
#include <fastdds/rtps/common/InstanceHandle.h>

#include <algorithm>
#include <cstdint>
#include <map>

namespace robot_bridge_sim {

/// Fast DDS names the reader of each match or unmatch in its report, but two
/// reports that run at once may both carry the sum of their changes and the
/// name of the later one, and a report may come after a later one
/// (ddsinterface::detail::MatchTotals). The totals tell how many readers
/// came and went since the reports taken; the name tells one of them,
/// matched before (it went) or not (it came). Readers that no report named
/// are counted, and while one of them is matched any requester may be it:
/// its reply is not held back. A report that comes late, with totals below
/// those taken, names one that went unnamed. Not locked: the server keeps it
/// under its mutex.
class ReplyReaders {
  public:
    using GuidPrefix = eprosima::fastrtps::rtps::GuidPrefix_t;

    void take(const eprosima::fastdds::dds::PublicationMatchedStatus& status) {
        const int32_t came_before = _totals.matched_ever();
        const int32_t went_before = _totals.gone_ever();
        _totals.take(status);
        int32_t came = _totals.matched_ever() - came_before;
        int32_t went = _totals.gone_ever() - went_before;
        const bool late = status.total_count < _totals.matched_ever() ||
                          status.total_count - status.current_count < _totals.gone_ever();
        if (came == 0 && went == 0 && !late) return;  // the twin of a report taken already
        const GuidPrefix named =
            eprosima::fastrtps::rtps::iHandle2GUID(status.last_subscription_handle).guidPrefix;
        const auto it = _matched.find(named);
        if (it != _matched.end() && (went > 0 || _unnamed_went > 0)) {
            --(went > 0 ? went : _unnamed_went);
            if (--it->second == 0) _matched.erase(it);
        } else if (it == _matched.end() && (came > 0 || _unnamed_came > 0)) {
            --(came > 0 ? came : _unnamed_came);
            ++_matched[named];
        } else if (it != _matched.end() && came > 0) {
            --came;  // a second reader of that participant
            ++it->second;
        }
        _unnamed_came += came;
        _unnamed_went += went;
        if (_totals.current() == 0) {
            _matched.clear();
            _unnamed_came = _unnamed_went = 0;
        }
        _unnamed_came = std::min<int32_t>(_unnamed_came, static_cast<int32_t>(_totals.current()));
    }

    /// Whether a reply to `requester` reaches its reader if written now.
    bool matched(const GuidPrefix& requester) const {
        return _matched.count(requester) != 0 || _unnamed_came > 0;
    }

  private:
    ddsinterface::detail::MatchTotals _totals;
    std::map<GuidPrefix, int> _matched;  // readers named, by participant
    int32_t _unnamed_came = 0;           // readers that came and no report named
    int32_t _unnamed_went = 0;           // readers that went and no report named
};

}  // namespace robot_bridge_sim
