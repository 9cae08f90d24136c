// Typed writer of one topic.
#pragma once

#include <atomic>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <mutex>
#include <string>
#include <thread>

#include "detail/match_totals.hpp"
#include "templates_defs.hpp"

namespace ddsinterface {

namespace config_publisher {
const uint32_t DEFAULT = 0;
/// Samples larger than the type's maximum serialised size can be written.
const uint32_t BIG_MSG = 1;
/// publish waits up to 1 s for every matched reader's acknowledgement.
const uint32_t WAIT_ACK = 2;
/// A burst of samples is kept until acknowledged instead of collapsing to the
/// latest one; peers cannot tell the difference.
const uint32_t KEEP_BURST = 4;
}  // namespace config_publisher

class DDSPublisherBase {
  public:
    DDSPublisherBase() = default;
    virtual ~DDSPublisherBase() = default;
};
typedef boost::shared_ptr<DDSPublisherBase> DDSPublisherBasePtr;

template <typename Ttop>
class DDSPublisher;

template <typename Ttop>
class PublisherListener : public eprosima::fastdds::dds::DataWriterListener {
  public:
    PublisherListener() = default;
    ~PublisherListener() override = default;

  private:
    friend class DDSPublisher<Ttop>;
    void on_publication_matched(
        eprosima::fastdds::dds::DataWriter* writer,
        const eprosima::fastdds::dds::PublicationMatchedStatus& info) override;

    DDSPublisher<Ttop>* _publisher = nullptr;
};

template <typename Ttop>
class DDSPublisher : public DDSPublisherBase {
  public:
    typedef typename Ttop::type MsgType;
    typedef boost::shared_ptr<MsgType> MsgTypePtr;

    DDSPublisher(const std::string& topic_name,
                 eprosima::fastdds::dds::DomainParticipant* participant, uint32_t config);
    ~DDSPublisher() override;
    DDSPublisher(const DDSPublisher&) = delete;
    DDSPublisher& operator=(const DDSPublisher&) = delete;

    bool is_initialized() const { return _initialized; }
    /// True while at least one reader is matched.
    bool has_subscribers();
    /// Writes the sample; false when no reader is matched, the write fails or,
    /// with WAIT_ACK, not every reader acknowledged within 1 s. Also false when
    /// called from a callback that this publisher's own write is running
    /// (only where in-process delivery is on again, see participant_factory()).
    /// The sample is meant for the readers matched now. It leaves the history
    /// once every reader acknowledged it (WAIT_ACK; a burst once its readers
    /// acknowledged all of it), when no reader is left, or when another reader
    /// matches; but a reader that matches less than ACK_WAIT_MS after the
    /// write returned gets it too, as it may still be on its way to the others
    /// (see in_flight). Without WAIT_ACK or KEEP_BURST only the last two apply.
    bool publish(const MsgTypePtr& message);

  private:
    friend class PublisherListener<Ttop>;
    bool init();
    void count_match(const eprosima::fastdds::dds::PublicationMatchedStatus& info,
                     eprosima::fastdds::dds::DataWriter* writer);
    static void clear_history(eprosima::fastdds::dds::DataWriter* writer);
    void settle_clears(eprosima::fastdds::dds::DataWriter* writer);
    bool in_flight(std::chrono::steady_clock::rep at) const;
    void sweep_when_acknowledged();
    void sweep();
    bool sweep_stopping();
    bool write_and_wait(const MsgTypePtr& message);

    bool _initialized = false;
    std::string _topic_name;
    uint32_t _config;
    uint32_t _num_subscribers = 0;
    // What Fast DDS has reported of the matches; under the count's mutex.
    detail::MatchTotals _matches;
    // Clears asked for and not decided yet (see settle_clears); under the
    // count's mutex. A match's clear is decided with the time of the latest
    // match that asked for one.
    bool _clear_none_left = false;
    bool _clear_at_match = false;
    std::chrono::steady_clock::rep _matched_at = 0;
    eprosima::fastdds::dds::DomainParticipant* _participant;
    eprosima::fastdds::dds::TypeSupport _type;
    eprosima::fastdds::dds::Publisher* _publisher = nullptr;
    eprosima::fastdds::dds::Topic* _topic = nullptr;
    eprosima::fastdds::dds::DataWriter* _writer = nullptr;
    PublisherListener<Ttop> _pub_listener;
    // Guards the match count and the clears asked for only, so that Fast
    // DDS's discovery thread never waits for a publish in progress.
    std::mutex _num_subscribers_mutex;
    // Serialises publishes, acknowledgement wait included.
    std::mutex _publish_mutex;
    // In-process delivery is off, but an application's own profile can turn
    // it back on (see participant_factory()); a reader's callback of this
    // process then runs inside write(), and a publish from it on this same
    // publisher is refused (Fast DDS cannot write re-entrantly).
    std::atomic<std::thread::id> _publishing_thread{};
    // The burst history's sweeper: started by the first publish that needs it.
    std::thread _sweeper;
    std::mutex _sweep_mutex;
    std::condition_variable _sweep_cv;
    bool _sweep_due = false;
    bool _sweep_stopping = false;
    // When the latest write returned (steady clock ticks).
    std::atomic<std::chrono::steady_clock::rep> _last_write{0};
};

#define TOVI_DDS_EXTERN_PUBLISHER(T)            \
    extern template class PublisherListener<T>; \
    extern template class DDSPublisher<T>;
TOVI_DDS_MESSAGE_TYPES(TOVI_DDS_EXTERN_PUBLISHER)
#undef TOVI_DDS_EXTERN_PUBLISHER

}  // namespace ddsinterface
