// Which requesters a service's reply writer has matched, from Fast DDS's
// match reports and its discovery of readers.
#pragma once

#include "detail/match_totals.hpp"

#include <fastdds/dds/core/status/PublicationMatchedStatus.hpp>
#include <fastdds/rtps/common/Guid.h>
#include <fastdds/rtps/common/InstanceHandle.h>

#include <cstdint>
#include <map>

namespace robot_bridge_sim {

/// What discovery tells of one reader of a topic.
enum class ReaderEvent {
    discovered,  // before the reader is matched with the topic's writers
    removed,     // after it was unmatched from them
    untold,      // a reader of the topic that could not be kept
};

/// A reply is written at once only to a requester with a reader known to be
/// matched; any other waits out the server's hold.
///
/// Match reports alone cannot always say which reader came or went. Fast DDS
/// hands each report its live status, which a report that runs at once
/// updates meanwhile: both may then carry the sum of their changes and the
/// later reader, a report may come after a later one, and one read while the
/// next change is half applied carries the totals of one and the reader of
/// the other. A report that tells of exactly one change since the totals
/// taken (ddsinterface::detail::MatchTotals) names its reader; it is believed
/// when that reader could have made that change (a match of a reader
/// discovered and not matched, an unmatch of one that may be matched). Any
/// other report puts every reader whose state it could have changed in
/// doubt, and so does a report that comes late or that names another reader
/// than its twin with the same totals.
///
/// Discovery tells of each reader alone (each one that can match the writer,
/// see Peers::watch): its discovery comes before its match, its removal after
/// its unmatch was reported. So the readers that discovery knows hold every
/// matched one, and the totals say how many are matched: when they are all
/// known matched, no reader in doubt is; when the known and the doubted make
/// up the count, every one in doubt is. That
/// rests on two things Fast DDS does not promise: that its totals are right
/// (two reports of one writer that run at once can leave them off for good,
/// see match_totals.hpp), and that no reader is matched after its removal was
/// told (a participant that is dropped while its reader is being matched).
/// Nothing tells either. Nor can anything tell a report that names the
/// reader matched just before, instead of the one that went, until its twin
/// or that reader's removal comes; the reader that went counts as matched
/// until then, as every reader does until its unmatch is reported.
///
/// Not locked: the server keeps it under its mutex.
class ReplyReaders {
  public:
    using GuidPrefix = eprosima::fastrtps::rtps::GuidPrefix_t;
    using Guid = eprosima::fastrtps::rtps::GUID_t;

    void told(ReaderEvent event, const Guid& reader) {
        switch (event) {
            case ReaderEvent::discovered:
                _readers.emplace(reader, Reader{});
                break;
            case ReaderEvent::removed:
                _readers.erase(reader);
                break;
            case ReaderEvent::untold:
                _all_told = false;
                break;
        }
        settle();
    }

    /// `report` is the live status Fast DDS hands the listener.
    void take(const eprosima::fastdds::dds::PublicationMatchedStatus& report) {
        // Read once, the totals before the handle: Fast DDS may be changing
        // the status meanwhile (see read_counts).
        const ddsinterface::detail::MatchCounts counts = ddsinterface::detail::read_counts(report);
        const Guid named = eprosima::fastrtps::rtps::iHandle2GUID(report.last_subscription_handle);
        const int32_t came_before = _totals.matched_ever();
        const int32_t went_before = _totals.gone_ever();
        _totals.take(counts);
        const int32_t came = _totals.matched_ever() - came_before;
        const int32_t went = _totals.gone_ever() - went_before;
        const bool late = counts.total < _totals.matched_ever() ||
                          counts.total - counts.current < _totals.gone_ever();
        const bool twin = came == 0 && went == 0 && !late;
        if (twin && named == _last_named) return;
        auto it = _readers.find(named);
        if (!late && came == 1 && went == 0 && it != _readers.end() && it->second.may_come()) {
            it->second.state = State::matched;
        } else if (!late && came == 0 && went == 1 && it != _readers.end() && it->second.may_go()) {
            it->second = {State::gone, true};
        } else if (late || twin) {
            // Taken out of order, or the same change named twice: any name
            // taken before may have been the wrong one.
            doubt([](const Reader&) { return true; });
        } else {
            doubt([&](const Reader& r) {
                return (came > 0 && r.may_come()) || (went > 0 && r.may_go());
            });
        }
        if (!twin) _last_named = named;
        settle();
    }

    /// Whether a reply to `requester` reaches its reader if written now.
    bool matched(const GuidPrefix& requester) const {
        for (const auto& [guid, reader] : _readers) {
            if (guid.guidPrefix == requester && reader.state == State::matched) return true;
        }
        return false;
    }

  private:
    enum class State {
        pending,  // not matched; discovered, or came back to that
        matched,
        gone,     // not matched; its unmatch was reported
        doubted,  // matched or not
    };
    struct Reader {
        State state = State::pending;
        bool went = false;  // its unmatch was reported, or may have been
        bool may_come() const {
            return state == State::pending || (state == State::doubted && !went);
        }
        bool may_go() const { return state == State::matched || state == State::doubted; }
    };

    template <class Pred>
    void doubt(Pred pred) {
        for (auto& entry : _readers) {
            Reader& r = entry.second;
            if (r.state == State::doubted || !pred(r)) continue;
            // One that may have been matched may have gone; one that was not
            // may only have come, unless it went before.
            r.went = r.went || r.state == State::matched;
            r.state = State::doubted;
        }
    }

    uint32_t count(State state) const {
        uint32_t n = 0;
        for (const auto& entry : _readers) n += entry.second.state == state ? 1 : 0;
        return n;
    }

    // Settles doubts as far as the count of matched readers allows.
    void settle() {
        const uint32_t current = _totals.current();
        if (current > _readers.size()) {
            // Matched more than discovery knows of: counts name no one any more.
            _all_told = false;
        }
        if (current > count(State::matched) + count(State::doubted)) {
            // One taken as not matched is: named wrongly by a report.
            doubt([](const Reader& r) { return r.state != State::matched; });
        }
        const uint32_t known = count(State::matched);
        const uint32_t doubted = count(State::doubted);
        if (doubted == 0) return;
        for (auto& entry : _readers) {
            Reader& r = entry.second;
            if (r.state != State::doubted) continue;
            if (current == known) {
                r.state = r.went ? State::gone : State::pending;
            } else if (_all_told && current == known + doubted) {
                r = {State::matched, false};
            }
        }
    }

    ddsinterface::detail::MatchTotals _totals;
    std::map<Guid, Reader> _readers;  // those discovery told of
    Guid _last_named;                 // the reader of the last report that changed the totals
    bool _all_told = true;            // discovery told of every reader that can match
};

}  // namespace robot_bridge_sim
