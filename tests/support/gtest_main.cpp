// GoogleTest main of every C++ test program: runs only inside an isolated
// network namespace (listing the tests sends nothing and is always allowed).
#include <gtest/gtest.h>

#include <cstring>

#include "net_guard.hpp"

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
    }
    if (!listing) tovi_test::require_isolated_network(argv[0]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
