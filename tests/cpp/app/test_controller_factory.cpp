// Which kinds the controller factory builds, and what it leaves alone.
#include <gtest/gtest.h>

#include <boost/python.hpp>

#include "controllers/controller_factory.hpp"
#include "embedded_python.hpp"
#include "tovi_constants.hpp"

namespace {

using controller_factory::can_build;

// The list and the factory must agree: each of the eight names in available_controllers has to be
// buildable, and a failure message names the kind that is not.
TEST(ControllerFactory, EveryNameOfTheListHasARow) {
    ASSERT_EQ(available_controllers.size(), 8u);
    for (const std::string& kind : available_controllers) EXPECT_TRUE(can_build(kind)) << kind;
}

TEST(ControllerFactory, NameOutsideTheListLeavesBothResultsUntouched) {
    const BaseControllerPtr sentinel(new BaseController("app", {}, false, json::object()));
    const std::string app_id = "app";
    const ddsinterface::DDSParticipantPtr no_participant;
    const json extra_info = json::object();
    const controller_factory::ControllerArgs args{app_id, no_participant, false, extra_info};
    // Wrong case, a trailing space, the empty string and names that are no kind at all. For each
    // one, build must return false and leave both outputs as they were given, which the sentinel
    // pointer and the 7 show.
    for (const char* kind : {"Motion", "motion ", "", "teleport", "__frame_front"}) {
        EXPECT_FALSE(can_build(kind)) << kind;
        BaseControllerPtr controller = sentinel;
        boost::python::object ret_obj(7);
        EXPECT_FALSE(controller_factory::build(kind, args, controller, ret_obj)) << kind;
        EXPECT_EQ(controller, sentinel);
        EXPECT_EQ(boost::python::extract<int>(ret_obj)(), 7);
    }
}

}  // namespace
