// The domain monitor.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "dds_interface.hpp"
#include "dds_test_support.hpp"
#include "domain_ids.hpp"

using namespace ddsinterface;
using namespace tovi_test;

TEST(DomainMonitor, FreeOnlyWhenNoOtherParticipantIsDiscovered) {
    const uint32_t empty = next_domain_id();
    auto start = SteadyClock::now();
    EXPECT_TRUE(is_domain_free(config_participant::DEFAULT, empty));
    EXPECT_GE(elapsed_ms(start), MONITOR_TIMEOUT_MS);

    // Each case on a domain of its own, with one participant of the system in it.
    struct Case {
        uint32_t other;
        uint32_t monitor;
    };
    const std::vector<Case> cases = {
        {config_participant::DEFAULT, config_participant::DEFAULT},
        {config_participant::DEFAULT, config_participant::ONLY_THIS_HOST},
        {config_participant::ONLY_THIS_HOST, config_participant::DEFAULT}};
    std::vector<std::future<bool>> results;
    std::vector<uint32_t> domains;
    for (const Case c : cases) {
        domains.push_back(next_domain_id());
        results.push_back(std::async(std::launch::async, [c, domain = domains.back()] {
            auto other = DDSParticipant::createParticipant("other", c.other, domain);
            // Discovery within the 500 ms window is usual, not guaranteed on a
            // loaded machine: one of three monitors has to see the participant.
            for (int attempt = 0; other && attempt < 3; ++attempt) {
                if (!is_domain_free(c.monitor, domain)) return true;
            }
            return false;
        }));
    }
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(results[i].get()) << i;
    // Nothing of the monitors or of the participants stays behind.
    EXPECT_TRUE(is_domain_free(config_participant::DEFAULT, domains[0]));
}

TEST(DomainMonitor, ParticipantThatLeavesWithinTheWindowStillCounts) {
    const uint32_t domain = next_domain_id();
    std::thread visitor([domain] {
        std::this_thread::sleep_for(Millis(50));
        auto p = DDSParticipant::createParticipant("visitor", config_participant::DEFAULT, domain);
        std::this_thread::sleep_for(Millis(200));
    });
    EXPECT_FALSE(is_domain_free(config_participant::DEFAULT, domain));
    visitor.join();
}

TEST(DomainMonitor, DomainThatCannotBeJoinedIsNotFree) {
    EXPECT_FALSE(is_domain_free(config_participant::DEFAULT, 300));
}
