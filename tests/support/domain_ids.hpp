// Hands out DDS domain ids to tests, unique across the processes of one test
// run (ctest runs test programs in parallel), so that tests never see each
// other's entities.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace tovi_test {

// Domain 0 is the default of the SDK and the simulator; tests use 1..230
// (with the default port mapping, ids above 232 do not fit in a UDP port).
constexpr uint32_t kFirstTestDomain = 1;
constexpr uint32_t kLastTestDomain = 230;

/// The kernel's ephemeral port range in this network namespace, read once.
inline std::pair<uint32_t, uint32_t> ephemeral_port_range() {
    static const std::pair<uint32_t, uint32_t> range = [] {
        std::pair<uint32_t, uint32_t> r{32768, 60999};  // Linux's default
        if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
            unsigned lo = 0, hi = 0;
            if (std::fscanf(f, "%u %u", &lo, &hi) == 2 && lo <= hi) r = {lo, hi};
            std::fclose(f);
        }
        return r;
    }();
    return range;
}

/// True when the domain's discovery port (7400 + 250 * id) lies in the
/// kernel's ephemeral port range. Every participant of a domain on the machine
/// listens on that port, shared through SO_REUSEADDR; an ordinary socket that
/// the kernel gave that port (any process's sender bound to port 0) holds it
/// unshared, and then no participant of the domain that starts meanwhile
/// discovers another. Ids whose port the kernel may give away are not used.
inline bool discovery_port_may_be_taken(uint32_t domain) {
    const auto [first, last] = ephemeral_port_range();
    const uint32_t port = 7400 + 250 * domain;
    return port >= first && port <= last;
}

inline std::string domain_counter_path() {
    if (const char* p = std::getenv("TOVI_DOMAIN_COUNTER")) return p;
    return "/tmp/tovi-test-domains-" + std::to_string(getuid());
}

/// The next usable domain id in round-robin order, shared through a locked counter
/// file. More ids are handed out in a run than there are domains, so an id is
/// taken only together with its lease: a lock on a file of its own, held until
/// this process ends. An id whose lease another process holds is skipped.
inline uint32_t next_domain_id() {
    const std::string path = domain_counter_path();
    constexpr uint32_t kDomains = kLastTestDomain - kFirstTestDomain + 1;
    for (int round = 0;; ++round) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0) return kFirstTestDomain + static_cast<uint32_t>(getpid()) % kDomains;
        ::flock(fd, LOCK_EX);
        char buf[16] = {};
        ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
        uint32_t last = n > 0 ? static_cast<uint32_t>(std::strtoul(buf, nullptr, 10)) : 0;
        uint32_t found = 0;
        for (uint32_t tried = 0; tried < kDomains && !found; ++tried) {
            const uint32_t next =
                (last < kFirstTestDomain || last >= kLastTestDomain) ? kFirstTestDomain : last + 1;
            last = next;
            if (discovery_port_may_be_taken(next)) continue;
            const std::string lease = path + ".lease-" + std::to_string(next);
            // Never closed: the lock goes with the process.
            int lease_fd = ::open(lease.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (lease_fd < 0) continue;
            if (::flock(lease_fd, LOCK_EX | LOCK_NB) == 0) {
                found = next;
            } else {
                ::close(lease_fd);
            }
        }
        std::string text = std::to_string(last);
        if (::ftruncate(fd, 0) == 0) {
            [[maybe_unused]] ssize_t w = ::pwrite(fd, text.data(), text.size(), 0);
        }
        ::flock(fd, LOCK_UN);
        ::close(fd);
        if (found) return found;
        // Every domain is leased: wait for a process to end, then share one.
        if (round >= 200) return last;
        ::usleep(50 * 1000);
    }
}

}  // namespace tovi_test
