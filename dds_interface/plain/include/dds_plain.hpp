// Plain Fast DDS pieces with the system's participant QoS: a participant,
// holders of a data writer or reader with a publisher or subscriber of their
// own, typed writers and readers over a type support, and a type that carries
// serialized bytes as they are (for malformed samples).
//
// The peers of the SDK that must not share its endpoint classes are built on
// these: the robot bridge simulator, the benchmarks' raw baselines and the
// tests' odd peers. Nothing here touches Python. Their writers and readers
// are created and deleted as the SDK's endpoints are (detail/endpoint_common):
// over the participant's transport only, a writer's history emptied first.
#pragma once

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/dds/core/status/StatusMask.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ddsplain {

namespace fdds = eprosima::fastdds::dds;
using Millis = std::chrono::milliseconds;

/// A domain participant with the system's participant QoS; only the socket
/// buffers may differ (0 keeps the system's size). Deletes what it contains.
class Participant {
  public:
    explicit Participant(uint32_t domain, const std::string& name = "raw",
                         uint32_t socket_buffer = 0,
                         fdds::DomainParticipantListener* listener = nullptr,
                         const fdds::StatusMask& mask = fdds::StatusMask::none());
    ~Participant();
    Participant(const Participant&) = delete;
    Participant& operator=(const Participant&) = delete;

    fdds::DomainParticipant* get() const { return _participant; }
    fdds::DomainParticipant* operator->() const { return _participant; }
    explicit operator bool() const { return _participant != nullptr; }

  private:
    fdds::DomainParticipant* _participant = nullptr;
};

/// The topic `name` of `type` on `p`: the one the participant holds already
/// (null when it has another type), or a new one (then `*created` is true).
fdds::Topic* find_or_create_topic(fdds::DomainParticipant* p, const std::string& name,
                                  fdds::TypeSupport type, bool* created = nullptr);

template <class Ttop>
fdds::Topic* topic(fdds::DomainParticipant* p, const std::string& name) {
    return find_or_create_topic(p, name, fdds::TypeSupport(new Ttop()));
}

/// What an endpoint of a bridge-side peer asks for. Its own values, not the
/// SDK's: a mistake in the SDK's QoS then shows up as a failed exchange.
struct EndpointQos {
    bool reliable = true;
    bool transient_local = true;
    int32_t depth = 1;         // KEEP_LAST depth; 0: KEEP_ALL
    bool grow = true;          // sample buffers may grow beyond the type's maximum size
    int32_t heartbeat_ms = 0;  // writers: 0 keeps Fast DDS's period
    // Writers: a heartbeat also after each socket buffer's worth of data
    // written (Fast DDS's default); false leaves repairs to the period.
    bool piggyback = true;
};

fdds::DataWriterQos writer_qos(const EndpointQos& q = {});
fdds::DataReaderQos reader_qos(const EndpointQos& q = {});

/// A data writer with a publisher of its own. Given a topic name it finds or
/// creates the topic and deletes it again when it created it.
class WriterHolder {
  public:
    WriterHolder(fdds::DomainParticipant* p, fdds::Topic* topic, const fdds::DataWriterQos& qos,
                 fdds::DataWriterListener* listener = nullptr,
                 const fdds::StatusMask& mask = fdds::StatusMask::all());
    WriterHolder(fdds::DomainParticipant* p, const std::string& topic, fdds::TypeSupport type,
                 const fdds::DataWriterQos& qos, fdds::DataWriterListener* listener = nullptr,
                 const fdds::StatusMask& mask = fdds::StatusMask::all());
    ~WriterHolder();
    WriterHolder(const WriterHolder&) = delete;
    WriterHolder& operator=(const WriterHolder&) = delete;

    fdds::DataWriter* get() const { return _writer; }
    fdds::DataWriter* operator->() const { return _writer; }
    explicit operator bool() const { return _writer != nullptr; }

    /// Readers matched now.
    int32_t matched() const;
    /// Waits until a reader is matched, polling every 5 ms; `cancelled`, when
    /// given, is asked at each poll and ends the wait early.
    bool wait_for_reader(Millis timeout, const std::function<bool()>& cancelled = {}) const;
    /// Waits for every matched reader's acknowledgement, in slices of at most
    /// 100 ms so that `cancelled` is asked now and then.
    bool wait_for_acks(Millis timeout, const std::function<bool()>& cancelled = {}) const;

  private:
    void create(const fdds::DataWriterQos& qos, fdds::DataWriterListener* listener,
                const fdds::StatusMask& mask);
    fdds::DomainParticipant* _participant;
    bool _owns_topic = false;  // before _topic, whose initializer sets it
    fdds::Topic* _topic = nullptr;
    fdds::Publisher* _publisher = nullptr;
    fdds::DataWriter* _writer = nullptr;
};

/// A data reader with a subscriber of its own; deleted before its listener
/// (which must outlive it). Topics as for WriterHolder.
class ReaderHolder {
  public:
    ReaderHolder(fdds::DomainParticipant* p, fdds::Topic* topic, const fdds::DataReaderQos& qos,
                 fdds::DataReaderListener* listener = nullptr,
                 const fdds::StatusMask& mask = fdds::StatusMask::all());
    ReaderHolder(fdds::DomainParticipant* p, const std::string& topic, fdds::TypeSupport type,
                 const fdds::DataReaderQos& qos, fdds::DataReaderListener* listener = nullptr,
                 const fdds::StatusMask& mask = fdds::StatusMask::all());
    ~ReaderHolder();
    ReaderHolder(const ReaderHolder&) = delete;
    ReaderHolder& operator=(const ReaderHolder&) = delete;

    fdds::DataReader* get() const { return _reader; }
    fdds::DataReader* operator->() const { return _reader; }
    explicit operator bool() const { return _reader != nullptr; }
    /// Writers matched now.
    int32_t matched() const;

  private:
    void create(const fdds::DataReaderQos& qos, fdds::DataReaderListener* listener,
                const fdds::StatusMask& mask);
    fdds::DomainParticipant* _participant;
    bool _owns_topic = false;  // before _topic, whose initializer sets it
    fdds::Topic* _topic = nullptr;
    fdds::Subscriber* _subscriber = nullptr;
    fdds::DataReader* _reader = nullptr;
};

/// A writer of the data type that `Ttop` supports.
template <class Ttop>
class Writer : public WriterHolder {
  public:
    using Sample = typename Ttop::type;
    Writer(fdds::DomainParticipant* p, const std::string& topic, const EndpointQos& qos = {},
           fdds::DataWriterListener* listener = nullptr)
        : WriterHolder(p, topic, fdds::TypeSupport(new Ttop()), writer_qos(qos), listener) {}
    bool write(const Sample& sample) const {
        return get() != nullptr && get()->write(const_cast<Sample*>(&sample));
    }
};

/// A reader of the data type that `Ttop` supports, handing every valid sample
/// of a live instance to `on_sample` on a Fast DDS thread. The callback is in
/// place before the reader exists, so no sample is missed.
template <class Ttop>
class Reader {
  public:
    using Sample = typename Ttop::type;
    using Callback = std::function<void(const Sample&, const fdds::SampleInfo&)>;

    Reader(fdds::DomainParticipant* p, const std::string& topic, Callback on_sample,
           const EndpointQos& qos = {})
        : _listener(std::move(on_sample)),
          _holder(p, topic, fdds::TypeSupport(new Ttop()), reader_qos(qos), &_listener) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    fdds::DataReader* get() const { return _holder.get(); }
    explicit operator bool() const { return static_cast<bool>(_holder); }
    int32_t matched() const { return _holder.matched(); }

  private:
    struct Listener : fdds::DataReaderListener {
        explicit Listener(Callback cb) : on_sample(std::move(cb)) {}
        void on_data_available(fdds::DataReader* reader) override {
            Sample sample;
            fdds::SampleInfo info;
            while (reader->take_next_sample(&sample, &info) == ReturnCode_t::RETCODE_OK) {
                if (info.valid_data && info.instance_state == fdds::ALIVE_INSTANCE_STATE) {
                    on_sample(sample, info);
                }
            }
        }
        Callback on_sample;
    };
    Listener _listener;  // declared first: it outlives the reader
    ReaderHolder _holder;
};

/// A type that carries a serialized payload as it is, encapsulation header
/// included: samples are `Bytes`. Written samples may be malformed on purpose.
class RawBytesType : public fdds::TopicDataType {
  public:
    using Bytes = std::vector<uint8_t>;
    explicit RawBytesType(const std::string& type_name, uint32_t max_size = 1u << 20);
    bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override;
    bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) override;
    std::function<uint32_t()> getSerializedSizeProvider(void* data) override;
    void* createData() override;
    void deleteData(void* data) override;
    bool getKey(void*, eprosima::fastrtps::rtps::InstanceHandle_t*, bool) override { return false; }
};

}  // namespace ddsplain
