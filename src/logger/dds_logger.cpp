#include "logger/dds_logger.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "logger/logger.hpp"

namespace logging = boost::log;

namespace ToviLogging {

boost::shared_ptr<DDSLoggerSink> sink_dds;

namespace {

BOOST_LOG_ATTRIBUTE_KEYWORD(a_timestamp, "TimeStamp", boost::posix_time::ptime)

// Every sink attached by add_dds_logger and not detached here since, with its
// publisher. Weak: the core holds the sinks while attached.
struct AttachedSink {
    LogRecordPublisher* publisher;
    boost::weak_ptr<DDSLoggerSink> sink;
};
std::mutex attached_mutex;
std::vector<AttachedSink> attached;

void detach(const boost::shared_ptr<DDSLoggerSink>& sink) {
    logging::core::get()->remove_sink(sink);
    // A record opened on another thread before the removal may still reach the
    // sink; taking the backend lock waits for a record being published, and
    // the null publisher turns away any later one.
    sink->locked_backend()->set_subscriber(nullptr);
}

// Detaches and forgets the entries that match; drops the expired ones.
template <class Match>
void detach_where(Match match) {
    std::lock_guard<std::mutex> lock(attached_mutex);
    auto keep = std::remove_if(attached.begin(), attached.end(), [&](const AttachedSink& entry) {
        auto sink = entry.sink.lock();
        if (!sink) return true;
        if (!match(entry, sink)) return false;
        detach(sink);
        return true;
    });
    attached.erase(keep, attached.end());
}

std::string without_line_feeds(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    return text;
}

}  // namespace

void DDSLoggerSinkBackend::set_subscriber(LogRecordPublisher* ddslogger_publisher) {
    _ddslogger_publisher = ddslogger_publisher;
}

void DDSLoggerSinkBackend::consume(logging::record_view const& rec) {
    if (_ddslogger_publisher == nullptr) return;

    auto sample = boost::make_shared<LogRecord>();
    if (auto message = rec[logging::expressions::smessage]) {
        sample->message(without_line_feeds(message.get()));
    }
    if (auto plain = rec[a_plain]) sample->plain(plain.get());
    sample->severity(severity_number(rec));
    if (auto channel = rec[a_channel]) sample->channel(channel.get());
    // 20240131T142501.250000, or 20240131T142501 at a whole second.
    if (auto stamp = rec[a_timestamp])
        sample->timestamp(boost::posix_time::to_iso_string(stamp.get()));

    _ddslogger_publisher->publish(sample);
}

void add_dds_logger(LogRecordPublisher* ddslogger_publisher) {
    auto sink = boost::make_shared<DDSLoggerSink>();
    sink->locked_backend()->set_subscriber(ddslogger_publisher);

    std::lock_guard<std::mutex> lock(attached_mutex);
    sink_dds = sink;
    attached.push_back({ddslogger_publisher, sink});
    logging::core::get()->add_sink(sink);
}

void remove_dds_logger() {
    const boost::shared_ptr<DDSLoggerSink> current = sink_dds;
    if (!current) return;
    detach_where([&](const AttachedSink&, const boost::shared_ptr<DDSLoggerSink>& sink) {
        return sink == current;
    });
}

void remove_dds_logger(LogRecordPublisher* ddslogger_publisher) {
    detach_where([&](const AttachedSink& entry, const boost::shared_ptr<DDSLoggerSink>&) {
        return entry.publisher == ddslogger_publisher;
    });
}

}  // namespace ToviLogging
