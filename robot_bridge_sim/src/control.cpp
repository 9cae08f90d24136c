/*
 * Parses control-channel input in two stages. LineReader turns non-blocking reads from a
 * descriptor into complete lines of bounded length. CommandLine walks one line with a cursor,
 * taking the command name at construction and then words, integers or the rest of the line as each
 * command asks. Blanks are space, tab and carriage return, so CRLF lines parse like LF lines.
 */
#include "control.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace robot_bridge_sim {

namespace {
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}
}  // namespace

// A blank line leaves the name empty.
CommandLine::CommandLine(std::string_view line) : _line(line) {
    skip_blanks();
    if (!at_end()) _name = word("command");
}

void CommandLine::skip_blanks() {
    while (_pos < _line.size() && is_blank(_line[_pos])) ++_pos;
}

bool CommandLine::at_end() const {
    size_t p = _pos;
    while (p < _line.size() && is_blank(_line[p])) ++p;
    return p == _line.size();
}

std::string CommandLine::word(const char* what) {
    skip_blanks();
    if (_pos == _line.size()) throw UsageError(std::string("missing ") + what);
    const size_t start = _pos;
    while (_pos < _line.size() && !is_blank(_line[_pos])) ++_pos;
    return std::string(_line.substr(start, _pos - start));
}

int64_t CommandLine::integer(const char* what, int64_t min, int64_t max) {
    const std::string text = word(what);
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // Rejects "12x" (end not at '\0'), overflow beyond long long (ERANGE) and values outside [min,
    // max]; errno is cleared first so an earlier ERANGE cannot leak in.
    if (end == text.c_str() || *end != '\0' || errno == ERANGE || v < min || v > max) {
        throw UsageError(std::string(what) + " must be a whole number from " + std::to_string(min) +
                         " to " + std::to_string(max) + ", not '" + text + "'");
    }
    return v;
}

std::string CommandLine::rest() {
    skip_blanks();
    size_t end = _line.size();
    while (end > _pos && is_blank(_line[end - 1])) --end;
    std::string text(_line.substr(_pos, end - _pos));
    // Moving the cursor to the end lets a following done() succeed.
    _pos = _line.size();
    return text;
}

void CommandLine::done() {
    if (!at_end()) throw UsageError("unexpected '" + rest() + "'");
}

bool LineReader::read_available(std::vector<std::string>& lines, size_t& overlong) {
    char buf[65536];
    const ssize_t n = ::read(_fd, buf, sizeof(buf));
    if (n == 0) {
        if (!_partial.empty() && !_discarding) lines.push_back(std::move(_partial));
        _partial.clear();
        return false;
    }
    // Would-block and interrupted reads return true so reading can go on; any other error returns
    // false, like end of input.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    for (ssize_t i = 0; i < n; ++i) {
        const char c = buf[i];
        if (c == '\n') {
            if (!_discarding) lines.push_back(std::move(_partial));
            _partial.clear();
            _discarding = false;
        } else if (!_discarding) {
            // A line is dropped when one more byte would exceed kMaxLine. A line of exactly
            // kMaxLine bytes is kept; one byte more discards it up to its newline and counts it
            // once in overlong.
            if (_partial.size() == kMaxLine) {
                _partial.clear();
                _discarding = true;
                ++overlong;
            } else {
                _partial += c;
            }
        }
    }
    return true;
}

}  // namespace robot_bridge_sim
