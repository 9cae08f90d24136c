// The two listener registries of a controller and the polls over them.
#include <gtest/gtest.h>

#include <chrono>

#include "embedded_python.hpp"
#include "exceptions/tovi_exception.hpp"

using namespace app_test;

namespace {

class ListenerRegistryTest : public ::testing::Test {
  protected:
    // The mutation tests call core_hooks.add and core_hooks.delete from Python, and those calls
    // act on this controller. TearDown unsets it again.
    void SetUp() override {
        set_current_controller(&controller);
        // recorder(tag) returns a no-argument callable that logs the tag. forget ignores a
        // RuntimeError from a name already deleted. add_once registers a name on its first call
        // only.
        ns =
            run("import core_hooks\nlog = []\nadded = []\n"
                "def recorder(tag):\n    return lambda: log.append(tag)\n"
                "def forget(name):\n    try:\n        core_hooks.delete(name)\n"
                "    except RuntimeError:\n        pass\n"
                "def add_once(name):\n    if name not in added:\n        added.append(name)\n"
                "        core_hooks.add(name, recorder(name))\n");
    }
    void TearDown() override { set_current_controller(nullptr); }

    // Registers a listener whose callable is the Python expression.
    void add(const std::string& name, const std::string& expression, bool fast = false) {
        // The evaluated Python object is wrapped in a CallingListener; fast picks which of the two
        // registries gets it.
        BaseListenerPtr listener(
            new CallingListener(&controller, py::eval(expression.c_str(), ns)));
        if (fast) {
            controller.add_fast_listener(name, listener);
        } else {
            controller.add_listener(name, listener);
        }
    }
    std::string log() { return py::extract<std::string>(py::str(ns["log"]))(); }

    TestController controller;
    py::object ns;
};

TEST_F(ListenerRegistryTest, PollRunsListenersInByteOrderThenTheHook) {
    // The names are added out of order. The expected log shows byte order: uppercase "B", "Z0",
    // "Z1", then "_", then lowercase "a".
    for (const char* name : {"a", "B", "_", "Z1", "Z0"}) {
        add(name, std::string("recorder('") + name + "')");
    }
    add("fast", "recorder('fast')", true);
    // A slow poll runs only the slow registry and the slow hook, so "fast" is not logged yet.
    controller.check_listeners();
    EXPECT_EQ(log(), "['B', 'Z0', 'Z1', '_', 'a']");
    EXPECT_EQ(controller.slow_hook_runs, 1);
    EXPECT_EQ(controller.fast_hook_runs, 0);

    controller.check_fast_listeners();
    EXPECT_EQ(log(), "['B', 'Z0', 'Z1', '_', 'a', 'fast']");
    EXPECT_EQ(controller.fast_hook_runs, 1);
}

TEST_F(ListenerRegistryTest, PollWithoutListenersRunsOnlyTheHook) {
    controller.check_listeners();
    controller.check_fast_listeners();
    EXPECT_EQ(controller.slow_hook_runs, 1);
    EXPECT_EQ(controller.fast_hook_runs, 1);
}

TEST_F(ListenerRegistryTest, NamesAreUniqueAcrossBothRegistries) {
    add("slow", "recorder('slow')");
    add("fast", "recorder('fast')", true);
    struct Attempt {
        const char* name;
        bool fast;
    };
    // Each of the four attempts repeats a name held in one of the registries. Every attempt must
    // throw ToviListenerAlreadyCreated with this exact message, whichever registry it targets.
    for (Attempt attempt : {Attempt{"slow", false}, Attempt{"slow", true}, Attempt{"fast", false},
                            Attempt{"fast", true}}) {
        try {
            add(attempt.name, "recorder('again')", attempt.fast);
            FAIL() << attempt.name << " registered twice";
        } catch (const ToviListenerAlreadyCreated& e) {
            EXPECT_EQ(std::string("Listener with name '") + attempt.name + "' already exists.",
                      e.what());
        }
    }
    // The first registrations stay in place.
    controller.check_listeners();
    controller.check_fast_listeners();
    EXPECT_EQ(log(), "['slow', 'fast']");
}

TEST_F(ListenerRegistryTest, DeleteFindsEitherRegistryAndRefusesUnknownNames) {
    add("slow", "recorder('slow')");
    add("fast", "recorder('fast')", true);
    controller.delete_listener("fast");
    controller.delete_listener("slow");
    // delete_listener looks in both registries. A name in neither, the empty name included, throws
    // ToviListenerUnknown.
    for (const char* name : {"slow", "fast", ""}) {
        try {
            controller.delete_listener(name);
            FAIL() << "deleted " << name << " twice";
        } catch (const ToviListenerUnknown& e) {
            EXPECT_EQ(std::string("Listener with name '") + name + "' does not exists.", e.what());
        }
    }
    controller.check_listeners();
    controller.check_fast_listeners();
    EXPECT_EQ(log(), "[]");
    // A deleted name can be registered again.
    add("slow", "recorder('again')", true);
    controller.check_fast_listeners();
    EXPECT_EQ(log(), "['again']");
}

TEST_F(ListenerRegistryTest, RaisingListenerEndsThePollAndRunsAgainNextTime) {
    run("fail = [True]\n"
        "def flaky():\n    log.append('b')\n"
        "    if fail[0]:\n        fail[0] = False\n        raise KeyError('b')\n");
    add("a", "recorder('a')");
    add("b", "flaky");
    add("c", "recorder('c')");
    // The raise from "b" comes out as py::error_already_set. "c" and the slow hook are skipped,
    // and nothing records how far the poll got.
    EXPECT_THROW(controller.check_listeners(), py::error_already_set);
    EXPECT_EQ(take_python_error(), "KeyError");
    EXPECT_EQ(log(), "['a', 'b']");
    EXPECT_EQ(controller.slow_hook_runs, 0);

    // The second poll starts again from "a". flaky no longer raises, so it runs through to "c" and
    // the hook.
    controller.check_listeners();
    EXPECT_EQ(log(), "['a', 'b', 'a', 'b', 'c']");
    EXPECT_EQ(controller.slow_hook_runs, 1);
}

// Callables that change the registry of the controller that is polling them.
struct MutationCase {
    const char* label;
    const char* callable_b;  // listener "b", between "a" and "c"
    const char* first_poll;
    const char* second_poll;
};

// Each row gives what "b" does and the logs of two polls. Deleting "c" or every listener takes
// effect at once. Deleting "a" or "b", adding "b2" or replacing "b" shows only at the next poll.
// forget is used where "a" or "c" is already gone on the second poll.
const MutationCase kMutations[] = {
    {"deletes itself", "lambda: (log.append('b'), core_hooks.delete('b'))", "['a', 'b', 'c']",
     "['a', 'c']"},
    {"deletes a later listener", "lambda: (log.append('b'), forget('c'))", "['a', 'b']",
     "['a', 'b']"},
    {"deletes an earlier listener", "lambda: (log.append('b'), forget('a'))", "['a', 'b', 'c']",
     "['b', 'c']"},
    {"deletes every listener", "lambda: (log.append('b'), [core_hooks.delete(n) for n in 'abc'])",
     "['a', 'b']", "[]"},
    {"adds a listener", "lambda: (log.append('b'), add_once('b2'))", "['a', 'b', 'c']",
     "['a', 'b', 'b2', 'c']"},
    {"replaces itself",
     "lambda: (log.append('b'), core_hooks.delete('b'), core_hooks.add('b', recorder('new b')))",
     "['a', 'b', 'c']", "['a', 'new b', 'c']"},
};

class PollMutationTest : public ListenerRegistryTest,
                         public ::testing::WithParamInterface<MutationCase> {};

TEST_P(PollMutationTest, PollSurvivesRegistryChanges) {
    const MutationCase& c = GetParam();
    add("a", "recorder('a')");
    add("b", c.callable_b);
    add("c", "recorder('c')");
    controller.check_listeners();
    EXPECT_EQ(log(), c.first_poll);
    run("log.clear()\n");
    controller.check_listeners();
    EXPECT_EQ(log(), c.second_poll);
    // The hook runs at the end of both polls, whatever "b" changed.
    EXPECT_EQ(controller.slow_hook_runs, 2);
}

// Test names are built from the labels, with every non-alphanumeric character turned into '_', so
// "deletes itself" becomes "deletes_itself".
INSTANTIATE_TEST_SUITE_P(Table, PollMutationTest, ::testing::ValuesIn(kMutations),
                         [](const ::testing::TestParamInfo<MutationCase>& info) {
                             std::string name;
                             for (const char* p = info.param.label; *p; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

TEST_F(ListenerRegistryTest, ListenerWithInvalidCallableIsNeverRegistered) {
    // Listeners here are called with no arguments, so a one-argument lambda is refused. The failed
    // add leaves nothing behind for delete to find.
    EXPECT_THROW(add("bad", "lambda x: None"), ToviInvalidCallback);
    EXPECT_THROW(controller.delete_listener("bad"), ToviListenerUnknown);
}

TEST_F(ListenerRegistryTest, WaitForAvailableData) {
    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    // With no data set, the wait gives up after at least one second and returns false.
    EXPECT_FALSE(controller.wait_for_available_data());
    EXPECT_GE(clock::now() - start, std::chrono::milliseconds(1000));

    controller.set_available_data();
    start = clock::now();
    // Even after set_available_data, the wait returns true only after at least 100 ms.
    EXPECT_TRUE(controller.wait_for_available_data());
    EXPECT_GE(clock::now() - start, std::chrono::milliseconds(100));
}

}  // namespace
