// The domain ids handed to tests: only ids whose discovery port the kernel
// never gives to another socket, each leased to one process at a time.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "domain_ids.hpp"

TEST(DomainIds, EveryUsableIdOnceAndNoneWhosePortTheKernelMayGiveAway) {
    char dir[] = "/tmp/tovi-domain-ids-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string counter = std::string(dir) + "/counter";
    std::set<uint32_t> usable;
    for (uint32_t d = tovi_test::kFirstTestDomain; d <= tovi_test::kLastTestDomain; ++d) {
        if (!tovi_test::discovery_port_may_be_taken(d)) usable.insert(d);
    }
    ASSERT_FALSE(usable.empty());

    // In a child: its leases end with it, and the environment stays ours.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("TOVI_DOMAIN_COUNTER", counter.c_str(), 1);
        std::set<uint32_t> handed;
        for (size_t i = 0; i < usable.size(); ++i) handed.insert(tovi_test::next_domain_id());
        _exit(handed == usable ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the ids handed out are not the " << usable.size() << " usable ones, each once";
    std::filesystem::remove_all(dir);
}
