// Refuses to run DDS tests and benchmarks outside an isolated network
// namespace: discovery multicasts on every interface that is up.
#pragma once

#include <ifaddrs.h>
#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace tovi_test {

/// Names of the interfaces that are up, loopback excluded.
inline std::set<std::string> non_loopback_interfaces_up() {
    std::set<std::string> names;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return names;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if ((it->ifa_flags & IFF_UP) && !(it->ifa_flags & IFF_LOOPBACK)) names.insert(it->ifa_name);
    }
    freeifaddrs(list);
    return names;
}

/// Exits with a message naming scripts/isolated-net.sh when another interface is up.
inline void require_isolated_network(const char* program) {
    const auto up = non_loopback_interfaces_up();
    if (up.empty()) return;
    std::string names;
    for (const auto& n : up) names += (names.empty() ? "" : ", ") + n;
    std::fprintf(stderr,
                 "%s: refusing to run: network interface(s) %s are up besides loopback.\n"
                 "Run it inside an isolated network namespace: scripts/isolated-net.sh %s ...\n",
                 program, names.c_str(), program);
    std::exit(3);
}

}  // namespace tovi_test
