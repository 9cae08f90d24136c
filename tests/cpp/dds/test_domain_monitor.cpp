// The domain monitor.
#include <gtest/gtest.h>

#include "dds_interface.hpp"
#include "dds_test_support.hpp"
#include "domain_ids.hpp"

using namespace ddsinterface;
using namespace tovi_test;

TEST(DomainMonitor, FreeOnlyWhenNoOtherParticipantIsDiscovered) {
    const uint32_t domain = next_domain_id();
    auto start = SteadyClock::now();
    EXPECT_TRUE(is_domain_free(config_participant::DEFAULT, domain));
    EXPECT_GE(elapsed_ms(start), MONITOR_TIMEOUT_MS);

    {
        auto other =
            DDSParticipant::createParticipant("other", config_participant::DEFAULT, domain);
        ASSERT_TRUE(other);
        EXPECT_FALSE(is_domain_free(config_participant::DEFAULT, domain));
        EXPECT_FALSE(is_domain_free(config_participant::ONLY_THIS_HOST, domain));
    }
    // Nothing of the earlier monitors or of the participant stays behind.
    EXPECT_TRUE(is_domain_free(config_participant::DEFAULT, domain));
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
