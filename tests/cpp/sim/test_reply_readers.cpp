// Which requesters a service's reply writer has matched, from Fast DDS's
// reports: one at a time, merged (two that ran at once carry the sum of their
// changes and the later one's reader) or late.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply_readers.hpp"

using robot_bridge_sim::ReplyReaders;

namespace {

ReplyReaders::GuidPrefix prefix_of(char requester) {
    ReplyReaders::GuidPrefix p;
    p.value[0] = static_cast<eprosima::fastrtps::rtps::octet>(requester);
    return p;
}

eprosima::fastdds::dds::PublicationMatchedStatus report(int32_t total, int32_t current,
                                                        int32_t change, char reader) {
    eprosima::fastrtps::rtps::GUID_t guid;
    guid.guidPrefix = prefix_of(reader);
    guid.entityId = eprosima::fastrtps::rtps::c_EntityId_Unknown;
    eprosima::fastdds::dds::PublicationMatchedStatus s;
    s.total_count = total;
    s.current_count = current;
    s.current_count_change = change;
    s.last_subscription_handle = eprosima::fastrtps::rtps::InstanceHandle_t(guid);
    return s;
}

}  // namespace

TEST(ReplyReaders, FollowRequestersThroughReportsThatComeMergedOrLate) {
    struct Report {
        int32_t total, current, change;
        char reader;
        std::string matched;  // the requesters among A, B, C matched afterwards
    };
    struct Case {
        const char* name;
        std::vector<Report> reports;
    };
    const std::vector<Case> cases = {
        {"one at a time",
         {{1, 1, 1, 'A', "A"}, {2, 2, 1, 'B', "AB"}, {2, 1, -1, 'A', "B"}, {2, 0, -1, 'B', ""}}},
        // B's match and A's lease end at once: neither report names B.
        {"a match and an unmatch that both carry the sum",
         {{1, 1, 1, 'A', "A"}, {2, 1, 0, 'A', "ABC"}, {2, 1, 0, 'A', "ABC"}, {2, 0, -1, 'B', ""}}},
        {"a match reported after the next one", {{2, 2, 2, 'B', "ABC"}, {1, 1, 1, 'A', "AB"}}},
        {"an unmatch reported after the next match",
         {{1, 1, 1, 'A', "A"}, {2, 1, 0, 'B', "AB"}, {1, 0, -1, 'A', "B"}}},
        {"two readers of one participant",
         {{1, 1, 1, 'A', "A"}, {2, 2, 1, 'A', "A"}, {2, 1, -1, 'A', "A"}, {2, 0, -1, 'A', ""}}},
        {"an unmatch of nothing", {{0, 0, -1, 'A', ""}}},
    };
    for (const Case& c : cases) {
        ReplyReaders readers;
        for (size_t i = 0; i < c.reports.size(); ++i) {
            const Report& r = c.reports[i];
            readers.take(report(r.total, r.current, r.change, r.reader));
            std::string matched;
            for (char requester : std::string("ABC")) {
                if (readers.matched(prefix_of(requester))) matched += requester;
            }
            EXPECT_EQ(matched, r.matched) << c.name << ", report " << i;
        }
    }
}
