// The DDS log sink: while attached, every log record of the process is also
// published as a LogRecord sample on the application's log topic.
#pragma once

#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/shared_ptr.hpp>

#include "LogRecordPubSubTypes.h"
#include "dds_publisher.hpp"

namespace ToviLogging {

typedef ddsinterface::DDSPublisher<LogRecordPubSubType> LogRecordPublisher;

/// Turns each record into a LogRecord: the message without line feeds, the
/// Plain flag, the severity number, the channel and the time stamp in ISO basic
/// form (microseconds only when not zero). Fed one record at a time under the
/// sink's lock.
class DDSLoggerSinkBackend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
  public:
    /// Stores the publisher (not owned); null stops publishing.
    void set_subscriber(LogRecordPublisher* ddslogger_publisher);

    void consume(boost::log::record_view const& rec);

  private:
    LogRecordPublisher* _ddslogger_publisher = nullptr;
};

typedef boost::log::sinks::synchronous_sink<DDSLoggerSinkBackend> DDSLoggerSink;

/// The sink most recently attached by add_dds_logger (empty until then).
extern boost::shared_ptr<DDSLoggerSink> sink_dds;

/// Attaches a new DDS log sink publishing through ddslogger_publisher and
/// stores it in sink_dds. Call ToviLogging::init first.
void add_dds_logger(LogRecordPublisher* ddslogger_publisher);

/// Detaches the sink that sink_dds points to; nothing when it is empty or
/// already detached.
void remove_dds_logger();

/// Detaches every sink that publishes through ddslogger_publisher, whichever
/// sink sink_dds points to. A handle that owns a publisher detaches its own
/// sink with this before the publisher goes, even when another handle has
/// attached a sink since. Once it returns, no record is published through that
/// publisher any more.
void remove_dds_logger(LogRecordPublisher* ddslogger_publisher);

}  // namespace ToviLogging
