#include "logger/logger.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <unistd.h>
#include <utility>

#include <boost/core/null_deleter.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/scoped_attribute.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sources/logger.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/make_shared.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include "tovi_constants.hpp"

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace expr = boost::log::expressions;
namespace keywords = boost::log::keywords;

namespace ToviLogging {

BOOST_LOG_GLOBAL_LOGGER_DEFAULT(clogger, LoggerType)

bool logging_initialized = false;

namespace {

const char* const kRed = "\033[31m";
const char* const kYellow = "\033[33m";
const char* const kReset = "\033[0m";

template <class Ref, class T>
T value_or(const Ref& ref, T fallback) {
    return ref ? ref.get() : fallback;
}

// Levels compare as unsigned numbers: _log may pass any uint32.
constexpr uint32_t level_number(severity_level level) {
    return static_cast<uint32_t>(level);
}

void write_severity(logging::formatting_ostream& strm, uint32_t n) {
    if (n <= level_number(severity_level::fatal))
        strm << logging::trivial::to_string(static_cast<severity_level>(n));
    else
        strm << n;
}

// "(severity) <channel>: ", the prefix of every file line and of plain console
// records.
void write_full_prefix(logging::formatting_ostream& strm, uint32_t n,
                       logging::record_view const& rec) {
    strm << "(";
    write_severity(strm, n);
    strm << ") <" << rec[a_channel] << ">: ";
}

// A severity_level outside its enumerators is undefined: numbers past the
// named levels are recorded as fatal, and "SeverityNumber" carries them.
severity_level named_level(uint32_t n) {
    return n <= level_number(severity_level::fatal) ? static_cast<severity_level>(n)
                                                    : severity_level::fatal;
}

}  // namespace

uint32_t severity_number(logging::record_view const& rec) {
    if (auto number = rec[a_severity_number]) return number.get();
    return level_number(value_or(rec[a_severity], severity_level::trace));
}

void console_formatter(logging::record_view const& rec, logging::formatting_ostream& strm) {
    const uint32_t n = severity_number(rec);
    const bool plain = value_or(rec[a_plain], false);

    if (n >= level_number(severity_level::error))
        strm << kRed;
    else if (n == level_number(severity_level::warning))
        strm << kYellow;

    if (!plain) {
        write_full_prefix(strm, n, rec);
    } else if (n != level_number(severity_level::info)) {
        strm << "(";
        write_severity(strm, n);
        strm << ") ";
    }

    if (n >= level_number(severity_level::warning)) strm << kReset;
    strm << rec[expr::smessage];
}

void file_formatter(logging::record_view const& rec, logging::formatting_ostream& strm) {
    write_full_prefix(strm, severity_number(rec), rec);
    strm << rec[expr::smessage];
}

void init() {
    if (logging_initialized) return;

    using console_sink_t = sinks::synchronous_sink<sinks::text_ostream_backend>;
    auto sink = boost::make_shared<console_sink_t>();
    sink->set_formatter(&console_formatter);
    {
        auto backend = sink->locked_backend();
        backend->add_stream(boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
        backend->auto_flush(true);
    }
    logging::core::get()->add_sink(sink);
    logging::add_common_attributes();
    logging_initialized = true;
}

namespace {

// Refuses a folder that the file sink could not write to now, with a message
// that names it; otherwise the failure would surface later, from whichever
// call happened to write the first record.
void check_log_folder(const std::string& log_folder) {
    boost::system::error_code ec;
    if (log_folder.empty() || !boost::filesystem::is_directory(log_folder, ec)) {
        throw std::runtime_error("Log folder '" + log_folder +
                                 "' does not exist or is not a folder");
    }
    // access() says yes to root everywhere except on read-only mounts, so probe
    // with a real file.
    std::string probe = log_folder + "/.tovi-write-check-XXXXXX";
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        const int err = errno;
        throw std::runtime_error("Log folder '" + log_folder +
                                 "' is not writable: " + std::strerror(err));
    }
    ::close(fd);
    ::unlink(probe.c_str());
}

// A file that cannot be opened or rotated later on (folder removed, disk full)
// must not turn every log call into an error, nor abort a process that logs
// from a destructor: the sink drops the record and says so once.
class FileSinkFailureReport {
  public:
    explicit FileSinkFailureReport(std::string log_folder)
        : _log_folder(std::move(log_folder)),
          _reported(boost::make_shared<std::atomic<bool>>(false)) {}

    void operator()() const {
        try {
            throw;
        } catch (const std::exception& e) {
            report(e.what());
        } catch (...) {
            report("unknown error");
        }
    }

  private:
    void report(const char* what) const {
        if (_reported->exchange(true)) return;
        std::clog << "tovi: writing the log files in '" << _log_folder << "' failed (" << what
                  << "); records that cannot be written there are dropped" << std::endl;
    }

    std::string _log_folder;
    boost::shared_ptr<std::atomic<bool>> _reported;
};

}  // namespace

void add_file_sink(std::string log_folder) {
    check_log_folder(log_folder);

    using file_sink_t = sinks::synchronous_sink<sinks::text_file_backend>;
    auto backend = boost::make_shared<sinks::text_file_backend>(
        keywords::file_name = log_folder + "/" + LOGGING_PREFIX + ".%5N.%Y%m%d_%H%M%S.log",
        keywords::rotation_size = LOGGING_ROTATION_SIZE,
        // Appending, not truncating: two sinks on one folder may pick the same
        // name within one second, and neither may wipe what the other wrote.
        keywords::open_mode = std::ios_base::out | std::ios_base::app);
    backend->set_file_collector(sinks::file::make_collector(
        keywords::target = log_folder, keywords::max_size = LOGGING_MAX_SIZE,
        keywords::min_free_space = LOGGING_MIN_FREE_SPACE,
        keywords::max_files = LOGGING_MAX_FILES));
    backend->scan_for_files(sinks::file::scan_matching, true);
    backend->auto_flush(true);

    auto sink = boost::make_shared<file_sink_t>(backend);
    sink->set_formatter(&file_formatter);
    sink->set_exception_handler(FileSinkFailureReport(log_folder));
    logging::core::get()->add_sink(sink);
}

void log(uint32_t severity, std::string channel, std::string msg, bool plain_cout) {
    LoggerType& lg = clogger::get();
    BOOST_LOG_SCOPED_LOGGER_ATTR(lg, "Plain", logging::attributes::constant<bool>(plain_cout));
    BOOST_LOG_SCOPED_LOGGER_ATTR(lg, "SeverityNumber",
                                 logging::attributes::constant<uint32_t>(severity));
    BOOST_LOG_CHANNEL_SEV(lg, channel, named_level(severity)) << msg;
}

}  // namespace ToviLogging
