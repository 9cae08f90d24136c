// The control channel: one command per line on standard input. A command is
// a name followed by words; a command's last argument may take the rest of
// the line (a text with blanks, or a JSON document).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace robot_bridge_sim {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// The arguments of one command line, taken from left to right.
class CommandLine {
  public:
    explicit CommandLine(std::string_view line);

    const std::string& name() const { return _name; }
    bool at_end() const;
    /// The next word; UsageError naming `what` when there is none.
    std::string word(const char* what);
    /// A whole number from `min` to `max`.
    int64_t integer(const char* what, int64_t min, int64_t max);
    /// The rest of the line, blanks around it removed (may be empty).
    std::string rest();
    /// UsageError when words remain.
    void done();

  private:
    void skip_blanks();
    std::string_view _line;
    size_t _pos = 0;
    std::string _name;
};

/// Splits what arrives on a file descriptor into lines, without blocking.
class LineReader {
  public:
    /// A longer line is refused whole (its start and its end).
    static constexpr size_t kMaxLine = 1 << 20;

    explicit LineReader(int fd) : _fd(fd) {}

    /// Reads what is available now and appends the finished lines. Lines that
    /// were too long are counted in `overlong`. False at end of input.
    bool read_available(std::vector<std::string>& lines, size_t& overlong);

  private:
    int _fd;
    std::string _partial;
    bool _discarding = false;
};

}  // namespace robot_bridge_sim
