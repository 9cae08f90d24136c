// Which requesters a service's reply writer has matched, from Fast DDS's
// match reports (one at a time, merged, late or torn) and its discovery of
// each reader (before the reader's match, after its unmatch was reported).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "reply_readers.hpp"

using robot_bridge_sim::ReaderEvent;
using robot_bridge_sim::ReplyReaders;

namespace {

ReplyReaders::GuidPrefix prefix_of(char requester) {
    ReplyReaders::GuidPrefix p;
    p.value[0] = static_cast<eprosima::fastrtps::rtps::octet>(requester);
    return p;
}

/// "A" is the first reply reader of requester A, "A2" its second.
ReplyReaders::Guid reader(const std::string& name) {
    ReplyReaders::Guid guid;
    guid.guidPrefix = prefix_of(name.at(0));
    guid.entityId.value[3] =
        static_cast<eprosima::fastrtps::rtps::octet>(name.size() > 1 ? name.at(1) - '0' : 1);
    return guid;
}

/// One step: "+A" A discovered, "-A" A removed, "?" a reader that discovery
/// could not keep, "T C A" a report of totals T (matched so far) and C
/// (matched now) that names A.
void apply(ReplyReaders& readers, const std::string& step) {
    if (step[0] == '+' || step[0] == '-') {
        readers.told(step[0] == '+' ? ReaderEvent::discovered : ReaderEvent::removed,
                     reader(step.substr(1)));
        return;
    }
    if (step == "?") {
        readers.told(ReaderEvent::untold, ReplyReaders::Guid());
        return;
    }
    std::istringstream in(step);
    int32_t total = 0;
    int32_t current = 0;
    std::string named;
    ASSERT_TRUE(in >> total >> current >> named) << step;
    eprosima::fastdds::dds::PublicationMatchedStatus s;
    s.total_count = total;
    s.current_count = current;
    s.last_subscription_handle = eprosima::fastrtps::rtps::InstanceHandle_t(reader(named));
    readers.take(s);
}

}  // namespace

TEST(ReplyReaders, AReplyGoesAtOnceOnlyToARequesterWhoseReaderIsKnownToBeMatched) {
    struct Step {
        const char* step;
        const char* matched;  // the requesters among A to D and X let through afterwards
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"one at a time",
         {{"+A", ""},
          {"1 1 A", "A"},
          {"+B", "A"},
          {"2 2 B", "AB"},
          {"2 1 A", "B"},
          {"-A", "B"},
          {"2 0 B", ""},
          {"-B", ""}}},
        // B's match and A's lease end at once: both reports name A. One of A
        // and B is matched, which only A's removal tells.
        {"a match and an unmatch that both carry the sum",
         {{"+A", ""},
          {"1 1 A", "A"},
          {"+B", "A"},
          {"2 1 A", ""},
          {"2 1 A", ""},
          {"-A", "B"},
          {"2 0 B", ""},
          {"-B", ""}}},
        // Both discovered readers are matched: the count says so.
        {"a match reported after the next one",
         {{"+A", ""}, {"+B", ""}, {"2 2 B", "AB"}, {"1 1 A", "AB"}}},
        {"an unmatch reported after the next match",
         {{"+A", ""}, {"1 1 A", "A"}, {"+B", "A"}, {"2 1 B", ""}, {"1 0 A", ""}, {"-A", "B"}}},
        // Read while B's match was half applied: its count raised, not yet its total.
        {"a report read while the next match is half applied",
         {{"+A", ""}, {"1 1 A", "A"}, {"+B", "A"}, {"1 2 A", ""}, {"2 2 B", "AB"}}},
        {"two readers of one participant",
         {{"+A", ""},
          {"1 1 A", "A"},
          {"+A2", "A"},
          {"2 2 A2", "A"},
          {"2 1 A", "A"},
          {"-A", "A"},
          {"2 0 A2", ""},
          {"-A2", ""}}},
        {"an unmatch of nothing", {{"0 0 A", ""}}},
        // B's unmatch read before B was written as its reader.
        {"an unmatch that names a reader gone before",
         {{"+A", ""}, {"1 1 A", "A"}, {"+B", "A"}, {"2 2 B", "AB"}, {"2 1 A", "B"}, {"2 0 A", ""}}},
        {"a report that names a reader discovery does not know",
         {{"+A", ""}, {"1 1 A", "A"}, {"2 2 X", "A"}}},
        // A's lease ends while C matches; then B's second reader comes and C goes.
        {"the readers named after a merged report",
         {{"+A", ""},
          {"1 1 A", "A"},
          {"+B", "A"},
          {"2 2 B", "AB"},
          {"+C", "AB"},
          {"3 2 C", ""},
          {"3 2 C", ""},
          {"+B2", ""},
          {"4 3 B2", "B"},
          {"4 2 C", "B"},
          {"-A", "B"},
          {"-C", "B"}}},
        // B comes while A goes, then goes: C, which may have come with B,
        // has not, and its match named wrongly is then the only one.
        {"a reader in doubt that the count clears",
         {{"+A", ""},
          {"1 1 A", "A"},
          {"+B", "A"},
          {"+C", "A"},
          {"2 1 A", ""},
          {"2 0 B", ""},
          {"3 1 X", "C"},
          {"-A", "C"},
          {"-B", "C"}}},
        // B comes while A goes, C comes, B goes: only C is left.
        {"a reader that came unnamed and goes named",
         {{"+A", ""},
          {"1 1 A", "A"},
          {"+B", "A"},
          {"2 1 A", ""},
          {"2 1 A", ""},
          {"+C", ""},
          {"3 2 C", "C"},
          {"3 1 B", "C"},
          {"-A", "C"},
          {"-B", "C"}}},
        // A's unmatch, read before A was written as its reader: the report
        // names B, matched just before, and nothing tells until A's own
        // report or removal comes.
        {"a report that names the reader of the change before",
         {{"+A", ""},
          {"1 1 A", "A"},
          {"+B", "A"},
          {"2 2 B", "AB"},
          {"2 1 B", "A"},
          {"2 1 A", ""},
          {"-A", "B"}}},
        // The same, but A's own report is read after C's match and names A.
        {"a report that names the reader of the change before, then no twin",
         {{"+A", ""},
          {"1 1 A", "A"},
          {"+B", "A"},
          {"2 2 B", "AB"},
          {"2 1 B", "A"},
          {"+C", "A"},
          {"3 2 A", "AC"},
          {"-A", "BC"}}},
        // A reader of the topic that discovery could not keep may be the
        // one matched: the count no longer says that A and B are.
        {"a reader that discovery could not keep",
         {{"+A", ""}, {"?", ""}, {"+B", ""}, {"2 2 B", ""}, {"-B", ""}}},
    };
    for (const Case& c : cases) {
        ReplyReaders readers;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            apply(readers, c.steps[i].step);
            std::string matched;
            for (char requester : std::string("ABCDX")) {
                if (readers.matched(prefix_of(requester))) matched += requester;
            }
            EXPECT_EQ(matched, c.steps[i].matched)
                << c.name << ", step " << i << " (" << c.steps[i].step << ")";
        }
    }
}
