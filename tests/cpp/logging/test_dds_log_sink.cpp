// The DDS log sink: what a reader of the log topic receives, and that nothing
// is published through a publisher once its sink is detached.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/make_shared.hpp>

#include "dds_participant.hpp"
#include "domain_ids.hpp"
#include "logger/dds_logger.hpp"
#include "logger/logger.hpp"

using namespace ddsinterface;
using ToviLogging::LogRecordPublisher;

namespace {

using LogRecordPtr = boost::shared_ptr<LogRecord>;
constexpr auto kWait = std::chrono::seconds(5);

// Samples of one log topic, as a robot-side reader sees them.
class LogTopicReader {
  public:
    LogTopicReader(const DDSParticipantPtr& participant, const std::string& topic) {
        _subscriber =
            participant->create_subscriber<LogRecordPubSubType>(topic, config_subscriber::DEFAULT);
        if (_subscriber == nullptr) return;
        _subscriber->set_incoming_msg_callback([this](LogRecordPtr sample) {
            std::lock_guard<std::mutex> lock(_mutex);
            _samples.push_back(sample);
            _arrived.notify_all();
        });
    }

    bool ready() const { return _subscriber != nullptr; }
    bool matched() { return _subscriber->has_publishers(); }

    /// The next sample, or null when none arrives in time.
    LogRecordPtr next() {
        std::unique_lock<std::mutex> lock(_mutex);
        if (!_arrived.wait_for(lock, kWait, [this] { return !_samples.empty(); })) return nullptr;
        LogRecordPtr sample = _samples.front();
        _samples.pop_front();
        return sample;
    }

    /// Messages of the samples that arrive up to and including the one with
    /// this message.
    std::vector<std::string> messages_until(const std::string& last) {
        std::vector<std::string> messages;
        while (LogRecordPtr sample = next()) {
            messages.push_back(sample->message());
            if (sample->message() == last) break;
        }
        return messages;
    }

  private:
    DDSSubscriber<LogRecordPubSubType>* _subscriber = nullptr;
    std::mutex _mutex;
    std::condition_variable _arrived;
    std::deque<LogRecordPtr> _samples;
};

// Both sides must have matched: a reader drops what it receives from a writer
// it does not know yet.
bool wait_for_match(LogRecordPublisher* publisher, LogTopicReader& reader) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!publisher->has_subscribers() || !reader.matched()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Published straight through the publisher, bypassing the logger: once it
// arrives, every record logged before it has arrived too (one writer keeps its
// order).
void publish_marker(LogRecordPublisher* publisher, const std::string& text) {
    auto sample = boost::make_shared<LogRecord>();
    sample->message(text);
    publisher->publish(sample);
}

class DDSLogSink : public ::testing::Test {
  protected:
    void SetUp() override {
        ToviLogging::init();
        const uint32_t domain = tovi_test::next_domain_id();
        _app = DDSParticipant::createParticipant("log_app", config_participant::DEFAULT, domain);
        _robot =
            DDSParticipant::createParticipant("log_robot", config_participant::DEFAULT, domain);
        ASSERT_TRUE(_app && _robot);
        _publisher = add_log_topic("toviapplog_app", _reader);
    }

    void TearDown() override {
        for (LogRecordPublisher* publisher : _publishers) ToviLogging::remove_dds_logger(publisher);
    }

    // A log publisher on the application side and a matched reader of it.
    LogRecordPublisher* add_log_topic(const std::string& topic,
                                      std::unique_ptr<LogTopicReader>& reader) {
        auto* publisher =
            _app->create_publisher<LogRecordPubSubType>(topic, config_publisher::DEFAULT);
        EXPECT_NE(publisher, nullptr);
        if (publisher == nullptr) return nullptr;
        _publishers.push_back(publisher);
        reader = std::make_unique<LogTopicReader>(_robot, topic);
        EXPECT_TRUE(reader->ready());
        EXPECT_TRUE(reader->ready() && wait_for_match(publisher, *reader));
        return publisher;
    }

    DDSParticipantPtr _app, _robot;
    std::vector<LogRecordPublisher*> _publishers;
    LogRecordPublisher* _publisher = nullptr;
    std::unique_ptr<LogTopicReader> _reader;
};

struct RecordCase {
    uint32_t severity;
    std::string channel;
    std::string message;
    bool plain;
    std::string published_message;
};

TEST_F(DDSLogSink, PublishesTheFieldsOfEachRecord) {
    const std::vector<RecordCase> cases = {
        {2, "App", "hello", false, "hello"},
        {3, "App", "a\nb", true, "ab"},
        {4, "Ch.Sub", "\nline\r\nend\n", false, "line\rend"},
        {7, "App", "", true, ""},
        // Past the named levels: the number itself, not a level it was folded into.
        {8, "App", "eight", false, "eight"},
        {4294967295u, "App", "largest", false, "largest"},
        {0, "", "trace", false, "trace"},
    };
    ToviLogging::add_dds_logger(_publisher);
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.published_message);
        ToviLogging::log(c.severity, c.channel, c.message, c.plain);
        LogRecordPtr sample = _reader->next();
        ASSERT_NE(sample, nullptr);
        EXPECT_EQ(sample->message(), c.published_message);
        EXPECT_EQ(sample->plain(), c.plain);
        EXPECT_EQ(sample->severity(), c.severity);
        EXPECT_EQ(sample->channel(), c.channel);
        // Local time in ISO basic form; a fraction only when not zero.
        const std::string& stamp = sample->timestamp();
        ASSERT_TRUE(stamp.size() == 15 || stamp.size() == 22) << stamp;
        EXPECT_EQ(stamp[8], 'T');
        if (stamp.size() == 22) EXPECT_NE(stamp.substr(15), ".000000");
    }

    // Records that the system writes itself carry no Plain attribute.
    TOVI_LOG(info, "ToviLib") << "Controller '"
                              << "motion"
                              << "' enabled";
    LogRecordPtr sample = _reader->next();
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->message(), "Controller 'motion' enabled");
    EXPECT_FALSE(sample->plain());
    EXPECT_EQ(sample->severity(), 2u);
    EXPECT_EQ(sample->channel(), "ToviLib");
}

TEST_F(DDSLogSink, TimeStampInIsoBasicForm) {
    using namespace boost::posix_time;
    const boost::gregorian::date day(2024, 1, 31);
    const struct {
        ptime stamp;
        const char* text;
    } cases[] = {
        {ptime(day, hours(14) + minutes(25) + seconds(1)), "20240131T142501"},
        {ptime(day, hours(14) + minutes(25) + seconds(1) + microseconds(250000)),
         "20240131T142501.250000"},
        {ptime(day, hours(0) + microseconds(1)), "20240131T000000.000001"},
    };
    ToviLogging::add_dds_logger(_publisher);
    auto& logger = ToviLogging::clogger::get();
    for (const auto& c : cases) {
        // The logger's own attribute wins over the core's clock.
        auto added =
            logger.add_attribute("TimeStamp", boost::log::attributes::constant<ptime>(c.stamp));
        ASSERT_TRUE(added.second);
        ToviLogging::log(2, "App", "stamped", false);
        logger.remove_attribute(added.first);
        LogRecordPtr sample = _reader->next();
        ASSERT_NE(sample, nullptr);
        EXPECT_EQ(sample->timestamp(), c.text);
    }
}

TEST_F(DDSLogSink, NothingIsPublishedOnceDetached) {
    ToviLogging::add_dds_logger(_publisher);
    ToviLogging::log(2, "App", "attached", false);
    ToviLogging::remove_dds_logger();
    ToviLogging::log(2, "App", "detached", false);
    publish_marker(_publisher, "marker");
    EXPECT_EQ(_reader->messages_until("marker"), (std::vector<std::string>{"attached", "marker"}));

    // Detaching again, or by a publisher that has no sink, changes nothing.
    ToviLogging::remove_dds_logger();
    ToviLogging::remove_dds_logger(_publisher);
    ToviLogging::add_dds_logger(_publisher);
    ToviLogging::log(2, "App", "again", false);
    EXPECT_EQ(_reader->messages_until("again"), std::vector<std::string>{"again"});
}

// A handle released from registration keeps its sink while a newer handle
// attaches its own; each detaches exactly its own, whichever came last.
TEST_F(DDSLogSink, EachPublisherDetachesItsOwnSink) {
    std::unique_ptr<LogTopicReader> second_reader;
    LogRecordPublisher* second = add_log_topic("toviapplog_second", second_reader);
    ASSERT_NE(second, nullptr);

    ToviLogging::add_dds_logger(_publisher);
    ToviLogging::add_dds_logger(second);
    ASSERT_NE(ToviLogging::sink_dds, nullptr);
    const auto newest = ToviLogging::sink_dds;
    ToviLogging::log(2, "App", "both", false);

    // The older handle goes first, and its publisher with it.
    ToviLogging::remove_dds_logger(_publisher);
    EXPECT_EQ(ToviLogging::sink_dds, newest);
    ToviLogging::log(2, "App", "second only", false);
    publish_marker(_publisher, "first marker");
    EXPECT_EQ(_reader->messages_until("first marker"),
              (std::vector<std::string>{"both", "first marker"}));
    _app->delete_publisher("toviapplog_app");
    ToviLogging::log(2, "App", "after the first publisher went", false);
    EXPECT_EQ(second_reader->messages_until("after the first publisher went"),
              (std::vector<std::string>{"both", "second only", "after the first publisher went"}));

    ToviLogging::remove_dds_logger();
    ToviLogging::log(2, "App", "none", false);
    publish_marker(second, "second marker");
    EXPECT_EQ(second_reader->messages_until("second marker"),
              std::vector<std::string>{"second marker"});
}

// The longest message whose record fits the log publisher whatever the
// timestamp's length, and the shortest whose record never fits.
std::pair<size_t, size_t> message_bounds() {
    const size_t largest = LogRecord::getMaxCdrSerializedSize(0);
    const auto size = [](size_t message, size_t timestamp) {
        LogRecord record;
        record.message(std::string(message, 'x'));
        record.channel("App");
        record.timestamp(std::string(timestamp, '0'));
        return LogRecord::getCdrSerializedSize(record, 0);
    };
    // 20240131T142501 or 20240131T142501.250000
    size_t fits = 0;
    while (size(fits + 1, 22) <= largest) ++fits;
    size_t too_long = fits + 1;
    while (size(too_long, 15) <= largest) ++too_long;
    return {fits, too_long};
}

TEST_F(DDSLogSink, OversizedMessageIsLostForTheTopicOnly) {
    const auto bounds = message_bounds();
    const std::string fits(bounds.first, 'f');
    ASSERT_GT(fits.size(), 200u);
    ToviLogging::add_dds_logger(_publisher);
    ToviLogging::log(2, "App", fits, false);
    ToviLogging::log(2, "App", std::string(bounds.second, 'x'), false);
    ToviLogging::log(2, "App", std::string(100000, 'x'), false);
    ToviLogging::log(2, "App", "next", false);
    EXPECT_EQ(_reader->messages_until("next"), (std::vector<std::string>{fits, "next"}));
}

}  // namespace
