// Which requesters a service's reply writer has matched, from Fast DDS's
// match reports (one at a time, merged, late or torn) and its discovery of
// each reader (before the reader's match, after its unmatch was reported),
// which tells of the readers that can match the writer only.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "dds_plain.hpp"
#include "peers.hpp"
#include "reply_readers.hpp"

using robot_bridge_sim::ReaderEvent;
using robot_bridge_sim::ReplyReaders;
namespace fdds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;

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

constexpr const char* kTopic = "svc_resp";
constexpr const char* kType = "TestResp";

/// A reply reader as discovery tells of it, best-effort as the SDK's are:
/// one that can match the reply writer, or one that differs from it in
/// `mismatch` ("durable", "type" or "partition").
rtps::ReaderProxyData reader_data(const std::string& name, const std::string& mismatch) {
    if (!mismatch.empty() && mismatch != "durable" && mismatch != "type" &&
        mismatch != "partition") {
        ADD_FAILURE() << "no such mismatch: " << mismatch;
    }
    rtps::ReaderProxyData data(4, 4);
    data.guid(reader(name));
    data.topicName(kTopic);
    data.typeName(mismatch == "type" ? "OtherResp" : kType);
    data.topicKind(rtps::NO_KEY);
    data.m_qos.m_reliability.kind = fdds::BEST_EFFORT_RELIABILITY_QOS;
    data.m_qos.m_durability.kind = mismatch == "durable" ? fdds::TRANSIENT_LOCAL_DURABILITY_QOS
                                                         : fdds::VOLATILE_DURABILITY_QOS;
    if (mismatch == "partition") data.m_qos.m_partition.push_back("other");
    return data;
}

/// The readers of a reply writer as its server keeps them: discovery through
/// Peers, the writer's match reports straight from Fast DDS.
struct Server {
    std::FILE* out = std::tmpfile();
    robot_bridge_sim::Events events{robot_bridge_sim::OutputFormat::json, out};
    robot_bridge_sim::Peers peers{events, [](const std::string&) {}};
    ReplyReaders readers;
    robot_bridge_sim::Peers::Watching watch;

    Server() { start(); }
    ~Server() { std::fclose(out); }

    /// Starts again, with the readers discovered so far.
    void start() {
        readers = ReplyReaders();
        ddsplain::EndpointQos qos;
        qos.transient_local = false;
        const robot_bridge_sim::MatchTerms offer = robot_bridge_sim::writer_terms(
            kType, false, ddsplain::writer_qos(qos), fdds::PUBLISHER_QOS_DEFAULT);
        watch = peers.watch(kTopic, offer, [this](ReaderEvent event, const rtps::GUID_t& r) {
            readers.told(event, r);
        });
    }

    void discovery(rtps::ReaderDiscoveryInfo::DISCOVERY_STATUS status, const std::string& name,
                   const std::string& mismatch = "") {
        const rtps::ReaderProxyData data = reader_data(name, mismatch);
        rtps::ReaderDiscoveryInfo info(data);
        info.status = status;
        peers.on_subscriber_discovery(nullptr, std::move(info));
    }
};

/// One step: "+A" A discovered, "+A/durable" A discovered with a QoS that
/// cannot match the writer (durable, type, partition), "~A" A's QoS changed to
/// one that can, "-A" A removed, "?" a reader that discovery could not keep,
/// "T C A" a report of totals T (matched so far) and C (matched now) that
/// names A, "@" the server started (again) now.
void apply(Server& server, const std::string& step) {
    using Info = rtps::ReaderDiscoveryInfo;
    if (step[0] == '+' || step[0] == '-' || step[0] == '~') {
        const size_t slash = step.find('/');
        const std::string name = step.substr(1, slash == std::string::npos ? slash : slash - 1);
        const std::string mismatch = slash == std::string::npos ? "" : step.substr(slash + 1);
        server.discovery(step[0] == '+'   ? Info::DISCOVERED_READER
                         : step[0] == '~' ? Info::CHANGED_QOS_READER
                                          : Info::REMOVED_READER,
                         name, mismatch);
        return;
    }
    if (step == "@") {
        server.start();
        return;
    }
    if (step == "?") {
        server.readers.told(ReaderEvent::untold, ReplyReaders::Guid());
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
    server.readers.take(s);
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
        // As the merged report above, while readers that can never match the
        // writer are known, one from before the server started: they are
        // never counted, so the count still settles B once A is gone. X's
        // partition then changes to the writer's, and X matches.
        {"readers that cannot match the writer",
         {{"+C/durable", ""},
          {"@", ""},
          {"+A", ""},
          {"1 1 A", "A"},
          {"+D/type", "A"},
          {"+X/partition", "A"},
          {"+B", "A"},
          {"2 1 A", ""},
          {"2 1 A", ""},
          {"-A", "B"},
          {"~X", "B"},
          {"3 2 X", "BX"},
          {"-C", "BX"}}},
    };
    for (const Case& c : cases) {
        Server server;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            apply(server, c.steps[i].step);
            std::string matched;
            for (char requester : std::string("ABCDX")) {
                if (server.readers.matched(prefix_of(requester))) matched += requester;
            }
            EXPECT_EQ(matched, c.steps[i].matched)
                << c.name << ", step " << i << " (" << c.steps[i].step << ")";
        }
    }
}
