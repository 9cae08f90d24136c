// The navigation controller's endpoints on a participant of its own.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "controllers/navigation_controller.hpp"
#include "dds_names/dds_names.hpp"
#include "domain_ids.hpp"
#include "exceptions/tovi_exception.hpp"

namespace {

using ddsinterface::DDSParticipant;
using ddsinterface::DDSParticipantPtr;

// Returns the ToviMotionException message from building a controller on the given participant, or
// an empty string when construction succeeds. The controller goes out of scope at the end of the
// try block, so whatever endpoints it opened are released before the caller's next step.
// Exceptions of any other type propagate.
std::string construction_error(const DDSParticipantPtr& participant) {
    try {
        NavigationController navigation("app", participant, false, json::object());
    } catch (const ToviMotionException& e) {
        return e.what();
    }
    return "";
}

TEST(NavigationController, AFailedConstructionLeavesNoEndpointBehind) {
    DDSParticipantPtr participant =
        DDSParticipant::createParticipant("app", 0, tovi_test::next_domain_id());
    ASSERT_TRUE(participant);

    // The status topic taken: the goal publisher opened before it must go again.
    ASSERT_TRUE(
        participant->create_subscriber<NavigationStatusPubSubType>(DDS_NAVIGATION_STATUS_TOPIC, 0));
    // Gets the same message twice. If the first failed attempt had kept its goal publisher, the
    // second would stop on that publisher and report it instead.
    EXPECT_EQ("Could not create 'NavigationStatus' DDS subscriber",
              construction_error(participant));
    EXPECT_EQ("Could not create 'NavigationStatus' DDS subscriber",
              construction_error(participant));
    participant->delete_subscriber(DDS_NAVIGATION_STATUS_TOPIC);
    // With the status topic free again, construction succeeds and nothing is returned.
    EXPECT_EQ("", construction_error(participant));

    ASSERT_TRUE(
        participant->create_publisher<NavigationGoalPubSubType>(DDS_NAVIGATION_GOAL_TOPIC, 0));
    // A taken goal topic is reported as a publisher failure, the step that comes before the status
    // subscriber.
    EXPECT_EQ("Could not create 'NavigationGoal' DDS publisher", construction_error(participant));
    participant->delete_publisher(DDS_NAVIGATION_GOAL_TOPIC);

    // A controller that is destroyed gives both topics back.
    {
        auto navigation =
            boost::make_shared<NavigationController>("app", participant, false, json::object());
        EXPECT_TRUE(navigation->was_successful());
        EXPECT_FALSE(navigation->is_navigating());
        // While this controller is alive it holds the goal publisher, so a second controller fails
        // on that topic.
        EXPECT_EQ("Could not create 'NavigationGoal' DDS publisher",
                  construction_error(participant));
    }
    // The shared_ptr's only reference went with the scope, so both topics are free again.
    EXPECT_EQ("", construction_error(participant));
}

}  // namespace
