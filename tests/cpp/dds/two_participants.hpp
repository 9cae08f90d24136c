// Test fixture: two participants of the system in a domain of their own.
#pragma once

#include <gtest/gtest.h>

#include "dds_participant.hpp"
#include "domain_ids.hpp"

namespace tovi_test {

struct TwoParticipants : ::testing::Test {
    uint32_t domain = next_domain_id();
    ddsinterface::DDSParticipantPtr a =
        ddsinterface::DDSParticipant::createParticipant("a", 0, domain);
    ddsinterface::DDSParticipantPtr b =
        ddsinterface::DDSParticipant::createParticipant("b", 0, domain);
    void SetUp() override { ASSERT_TRUE(a && b); }
};

}  // namespace tovi_test
