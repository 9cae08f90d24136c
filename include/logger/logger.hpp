// The process-wide logger: every record carries a severity and a channel and
// reaches every attached sink (console, rotating files, the DDS log topic)
// synchronously on the writing thread. There is no filter.
#pragma once

#include <cstdint>
#include <string>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/expressions/keyword.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/formatting_ostream.hpp>

namespace ToviLogging {

using severity_level = boost::log::trivial::severity_level;

// Single-thread form: the logger has no lock of its own. Every record of the
// system is written from a Python call holding the interpreter lock; code that
// logs from any other thread needs its own serialisation.
typedef boost::log::sources::severity_channel_logger<severity_level, std::string> LoggerType;

BOOST_LOG_GLOBAL_LOGGER(clogger, LoggerType)

BOOST_LOG_ATTRIBUTE_KEYWORD(a_severity, "Severity", severity_level)
BOOST_LOG_ATTRIBUTE_KEYWORD(a_channel, "Channel", std::string)
BOOST_LOG_ATTRIBUTE_KEYWORD(a_plain, "Plain", bool)
// The number that log() was given: any uint32, whereas "Severity" holds only
// the named levels (a number above fatal is recorded as fatal there).
BOOST_LOG_ATTRIBUTE_KEYWORD(a_severity_number, "SeverityNumber", uint32_t)

/// The record's severity as a number: "SeverityNumber" when present, else
/// "Severity" (trace when the record has neither).
uint32_t severity_number(boost::log::record_view const& rec);

/// Set once init() has attached the console sink.
extern bool logging_initialized;

/// Attaches the coloured console sink (standard error) and the common
/// attributes (LineID, TimeStamp, ProcessID, ThreadID); does its work once per
/// process.
void init();

/// Formatter of the console sink: colour, "(severity) <channel>: " prefix
/// (shortened for records marked Plain), reset, message.
void console_formatter(boost::log::record_view const& rec, boost::log::formatting_ostream& strm);

/// Formatter of the file sinks: "(severity) <channel>: message", no colour;
/// Plain is ignored.
void file_formatter(boost::log::record_view const& rec, boost::log::formatting_ostream& strm);

/// Attaches one more rotating file sink writing
/// <log_folder>/tovi.NNNNN.YYYYmmdd_HHMMSS.log, 1 MiB per file, with a collector
/// that keeps at most 64 files and 64 MiB in the folder and 128 MiB free on its
/// drive; counting continues after the files already in the folder. Throws
/// std::runtime_error when log_folder is not an existing, writable folder.
void add_file_sink(std::string log_folder);

/// Writes one record with the given severity (any number; 0..5 are the named
/// levels, every other number is written as itself and ranks above fatal) and
/// channel; plain_cout marks it Plain for the console formatter.
void log(uint32_t severity, std::string channel, std::string msg, bool plain_cout);

}  // namespace ToviLogging

/// Opens a record on the global logger: TOVI_LOG(info, "ToviLib") << "text" << n;
#define TOVI_LOG(severity, channel) \
    BOOST_LOG_CHANNEL_SEV(::ToviLogging::clogger::get(), (channel), ::boost::log::trivial::severity)
