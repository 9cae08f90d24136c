// What a forked child may do with objects of its parent: tell them apart,
// refuse them, keep them without destroying them, and end without the static
// teardown of inherited DDS state.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "exceptions/tovi_exception.hpp"
#include "python_runtime.hpp"

namespace {

using namespace ToviUtils::detail;

// Runs body in a forked child; the child's exit status (-1: killed by a signal).
int in_child(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) std::exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProcessOwner, ChildRefusesWhatItsParentCreated) {
    const ProcessOwner parents;
    EXPECT_TRUE(parents.is_this_process());
    EXPECT_NO_THROW(parents.ensure_this_process("parent's"));
    EXPECT_EQ(in_child([&parents] {
                  const ProcessOwner own;
                  int failures = 0;
                  failures += parents.is_this_process();
                  failures += !own.is_this_process();
                  try {
                      parents.ensure_this_process("parent's");
                      ++failures;
                  } catch (const ToviApplicationException& e) {
                      failures += std::string(e.what()) != "parent's";
                  }
                  return failures;
              }),
              0);
    EXPECT_TRUE(parents.is_this_process());
}

TEST(Abandon, KeepsTheObjectWithoutDestroyingIt) {
    struct Counted {
        explicit Counted(int* destroyed) : _destroyed(destroyed) {}
        ~Counted() { ++*_destroyed; }
        int* _destroyed;
    };
    int destroyed = 0;
    std::shared_ptr<Counted> held = std::make_shared<Counted>(&destroyed);
    std::weak_ptr<Counted> watch = held;
    abandon(held);
    EXPECT_FALSE(held);
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(destroyed, 0);
    std::shared_ptr<Counted> empty;
    abandon(empty);
    EXPECT_FALSE(empty);
}

int pipe_out = -1;
void report_teardown() {
    const char byte = 't';
    (void)!write(pipe_out, &byte, 1);
}

// Whether a handler registered with atexit before the skip ran at the child's exit.
bool teardown_ran_in_child(bool dds_used_in_parent, int* status) {
    int fds[2];
    if (pipe(fds) != 0) return true;
    pipe_out = fds[1];
    if (dds_used_in_parent) note_dds_in_use();
    *status = in_child([] {
        std::atexit(&report_teardown);
        skip_inherited_dds_teardown_at_exit();
        return 7;
    });
    close(fds[1]);
    char byte = 0;
    const bool ran = read(fds[0], &byte, 1) == 1;
    close(fds[0]);
    return ran;
}

TEST(InheritedDdsState, ChildEndsWithItsStatusAndWithoutStaticTeardown) {
    int status = 0;
    // Nothing inherited: the child ends as usual.
    EXPECT_TRUE(teardown_ran_in_child(false, &status));
    EXPECT_EQ(status, 7);
    EXPECT_FALSE(teardown_ran_in_child(true, &status));
    EXPECT_EQ(status, 7);
}

}  // namespace
