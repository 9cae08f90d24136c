// Hands out DDS domain ids to tests, unique across the processes of one test
// run (ctest runs test programs in parallel), so that tests never see each
// other's entities.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace tovi_test {

// Domain 0 is the default of the SDK and the simulator; tests use 1..230
// (with the default port mapping, ids above 232 do not fit in a UDP port).
constexpr uint32_t kFirstTestDomain = 1;
constexpr uint32_t kLastTestDomain = 230;

inline std::string domain_counter_path() {
    if (const char* p = std::getenv("TOVI_DOMAIN_COUNTER")) return p;
    return "/tmp/tovi-test-domains-" + std::to_string(getuid());
}

/// The next free domain id, shared through a locked counter file.
inline uint32_t next_domain_id() {
    const std::string path = domain_counter_path();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) return kFirstTestDomain + static_cast<uint32_t>(getpid()) % 200;
    ::flock(fd, LOCK_EX);
    char buf[16] = {};
    ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
    uint32_t last = n > 0 ? static_cast<uint32_t>(std::strtoul(buf, nullptr, 10)) : 0;
    uint32_t next = (last < kFirstTestDomain || last >= kLastTestDomain) ? kFirstTestDomain : last + 1;
    std::string text = std::to_string(next);
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] ssize_t w = ::pwrite(fd, text.data(), text.size(), 0);
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return next;
}

}  // namespace tovi_test
