/*
 * Wraps Fast DDS entities for callers that work with raw bytes: a participant owner, helpers that
 * turn an EndpointQos into writer or reader QoS, holders that each own one publisher or subscriber
 * with its writer or reader, and a type support whose samples are byte vectors copied as they are.
 * A holder takes a participant and either a caller's topic or one found or created by name. Only a
 * holder that created its topic deletes it. Holders must go before their participant, since their
 * destructors delete through it.
 */
#include "dds_plain.hpp"

#include "dds_qos.hpp"
#include "detail/endpoint_common.hpp"

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/rtps/common/SerializedPayload.h>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace ddsplain {

Participant::Participant(uint32_t domain, const std::string& name, uint32_t socket_buffer,
                         fdds::DomainParticipantListener* listener, const fdds::StatusMask& mask) {
    auto qos =
        ddsinterface::create_participant_qos(name, ddsinterface::config_participant::DEFAULT);
    // A nonzero socket_buffer replaces both buffer sizes of the first user transport of the QoS;
    // zero keeps the defaults.
    if (socket_buffer != 0) {
        auto udp = std::dynamic_pointer_cast<eprosima::fastdds::rtps::UDPv4TransportDescriptor>(
            qos.transport().user_transports.at(0));
        udp->sendBufferSize = socket_buffer;
        udp->receiveBufferSize = socket_buffer;
    }
    // Fast DDS ends the process for a domain whose ports do not fit.
    if (!ddsinterface::domain_ports_fit(qos, domain)) return;
    _participant =
        ddsinterface::participant_factory()->create_participant(domain, qos, listener, mask);
}

Participant::~Participant() {
    if (_participant == nullptr) return;
    // The listener is cleared first so that no callback reaches it while the entities are deleted.
    _participant->set_listener(nullptr);
    // Fast DDS refuses to delete a participant that still contains entities, so they go first.
    _participant->delete_contained_entities();
    fdds::DomainParticipantFactory::get_instance()->delete_participant(_participant);
}

fdds::Topic* find_or_create_topic(fdds::DomainParticipant* p, const std::string& name,
                                  fdds::TypeSupport type, bool* created) {
    // Cleared first so that every early return reports no creation.
    if (created) *created = false;
    if (p == nullptr) return nullptr;
    // A type registered before under this name serves: topics refer to it by name.
    type.register_type(p);
    // An existing description is reused only when it is a plain Topic of the same type name;
    // anything else yields null rather than a second topic of that name.
    if (auto* existing = p->lookup_topicdescription(name)) {
        auto* t = dynamic_cast<fdds::Topic*>(existing);
        return t && t->get_type_name() == type.get_type_name() ? t : nullptr;
    }
    auto* t = p->create_topic(name, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
    // True only when this call made the topic, which makes the holder its owner.
    if (created) *created = t != nullptr;
    return t;
}

namespace {

// Sets the fields that writer and reader QoS share: a depth above zero keeps that many samples,
// zero or below keeps all.
template <class Qos>
void apply(Qos& qos, const EndpointQos& q) {
    qos.reliability().kind =
        q.reliable ? fdds::RELIABLE_RELIABILITY_QOS : fdds::BEST_EFFORT_RELIABILITY_QOS;
    qos.durability().kind =
        q.transient_local ? fdds::TRANSIENT_LOCAL_DURABILITY_QOS : fdds::VOLATILE_DURABILITY_QOS;
    if (q.depth > 0) {
        qos.history().kind = fdds::KEEP_LAST_HISTORY_QOS;
        qos.history().depth = q.depth;
        // Limits are only raised so that they always admit depth samples: a depth of 50 against a
        // limit of 30 raises it to 50.
        qos.resource_limits().max_samples = std::max(qos.resource_limits().max_samples, q.depth);
        qos.resource_limits().max_samples_per_instance =
            std::max(qos.resource_limits().max_samples_per_instance, q.depth);
    } else {
        qos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    }
    if (q.grow) {
        qos.endpoint().history_memory_policy =
            eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
    }
}

}  // namespace

fdds::DataWriterQos writer_qos(const EndpointQos& q) {
    fdds::DataWriterQos qos = fdds::DATAWRITER_QOS_DEFAULT;
    apply(qos, q);
    qos.reliable_writer_qos().disable_heartbeat_piggyback = !q.piggyback;
    // Zero or below keeps the default period; 1500 ms becomes 1 s and 500000000 ns.
    if (q.heartbeat_ms > 0) {
        qos.reliable_writer_qos().times.heartbeatPeriod = eprosima::fastrtps::Duration_t(
            q.heartbeat_ms / 1000, (q.heartbeat_ms % 1000) * 1000000u);
    }
    return qos;
}

fdds::DataReaderQos reader_qos(const EndpointQos& q) {
    fdds::DataReaderQos qos = fdds::DATAREADER_QOS_DEFAULT;
    apply(qos, q);
    return qos;
}

// Uses the caller's topic; only the by-name constructor can make a holder own its topic.
WriterHolder::WriterHolder(fdds::DomainParticipant* p, fdds::Topic* topic,
                           const fdds::DataWriterQos& qos, fdds::DataWriterListener* listener,
                           const fdds::StatusMask& mask)
    : _participant(p), _topic(topic) {
    create(qos, listener, mask);
}

WriterHolder::WriterHolder(fdds::DomainParticipant* p, const std::string& topic,
                           fdds::TypeSupport type, const fdds::DataWriterQos& qos,
                           fdds::DataWriterListener* listener, const fdds::StatusMask& mask)
    : _participant(p), _topic(find_or_create_topic(p, topic, type, &_owns_topic)) {
    create(qos, listener, mask);
}

void WriterHolder::create(const fdds::DataWriterQos& qos, fdds::DataWriterListener* listener,
                          const fdds::StatusMask& mask) {
    // Without a participant or topic the holder creates nothing.
    if (_participant == nullptr || _topic == nullptr) return;
    _publisher = _participant->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
    if (_publisher != nullptr) {
        _writer = ddsinterface::detail::create_writer(_publisher, _topic, qos, listener, mask);
    }
}

WriterHolder::~WriterHolder() {
    // Teardown runs in reverse order of creation: writer, publisher, then an owned topic.
    if (_writer != nullptr) {
        _writer->set_listener(nullptr);
        ddsinterface::detail::delete_writer(_publisher, _writer);
    }
    if (_publisher != nullptr) _participant->delete_publisher(_publisher);
    // Refused while another endpoint still uses it; it then stays with the participant.
    if (_owns_topic) _participant->delete_topic(_topic);
}

int32_t WriterHolder::matched() const {
    fdds::PublicationMatchedStatus status;
    if (_writer == nullptr ||
        _writer->get_publication_matched_status(status) != ReturnCode_t::RETCODE_OK) {
        return 0;
    }
    return status.current_count;
}

// Polls every 5 ms; on timeout or cancellation it checks once more, so a reader matched at the
// last moment still counts.
bool WriterHolder::wait_for_reader(Millis timeout, const std::function<bool()>& cancelled) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (matched() == 0) {
        if (std::chrono::steady_clock::now() >= deadline || (cancelled && cancelled())) {
            return matched() > 0;
        }
        std::this_thread::sleep_for(Millis(5));
    }
    return true;
}

// Waits in slices of at most 100 ms so that cancelled is checked between them. With 250 ms: slices
// of 100, 100, then about 50 ms, after which left is at most 100 and the result is false.
bool WriterHolder::wait_for_acks(Millis timeout, const std::function<bool()>& cancelled) const {
    if (_writer == nullptr) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        const auto slice = std::clamp(left, Millis(0), Millis(100));
        const auto rc = _writer->wait_for_acknowledgments(
            eprosima::fastrtps::Duration_t(0, static_cast<uint32_t>(slice.count()) * 1000000u));
        if (rc == ReturnCode_t::RETCODE_OK) return true;
        if (left <= Millis(100) || (cancelled && cancelled())) return false;
    }
}

ReaderHolder::ReaderHolder(fdds::DomainParticipant* p, fdds::Topic* topic,
                           const fdds::DataReaderQos& qos, fdds::DataReaderListener* listener,
                           const fdds::StatusMask& mask)
    : _participant(p), _topic(topic) {
    create(qos, listener, mask);
}

ReaderHolder::ReaderHolder(fdds::DomainParticipant* p, const std::string& topic,
                           fdds::TypeSupport type, const fdds::DataReaderQos& qos,
                           fdds::DataReaderListener* listener, const fdds::StatusMask& mask)
    : _participant(p), _topic(find_or_create_topic(p, topic, type, &_owns_topic)) {
    create(qos, listener, mask);
}

void ReaderHolder::create(const fdds::DataReaderQos& qos, fdds::DataReaderListener* listener,
                          const fdds::StatusMask& mask) {
    if (_participant == nullptr || _topic == nullptr) return;
    _subscriber = _participant->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
    if (_subscriber != nullptr) {
        // One subscriber per holder, as with writers; the reader gets the QoS passed through
        // over_transport.
        _reader = _subscriber->create_datareader(_topic, ddsinterface::detail::over_transport(qos),
                                                 listener, mask);
    }
}

ReaderHolder::~ReaderHolder() {
    if (_reader != nullptr) {
        _reader->set_listener(nullptr);
        _subscriber->delete_datareader(_reader);
    }
    if (_subscriber != nullptr) _participant->delete_subscriber(_subscriber);
    // The topic goes last because the reader refers to it.
    if (_owns_topic) _participant->delete_topic(_topic);
}

// Returns 0 without a reader or when the status cannot be read.
int32_t ReaderHolder::matched() const {
    fdds::SubscriptionMatchedStatus status;
    if (_reader == nullptr ||
        _reader->get_subscription_matched_status(status) != ReturnCode_t::RETCODE_OK) {
        return 0;
    }
    return status.current_count;
}

// No key; m_typeSize is the largest payload a sample may need.
RawBytesType::RawBytesType(const std::string& type_name, uint32_t max_size) {
    setName(type_name.c_str());
    m_typeSize = max_size;
    m_isGetKeyDefined = false;
}

bool RawBytesType::serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) {
    const auto& bytes = *static_cast<Bytes*>(data);
    // A sample longer than the payload is refused rather than copied past its end.
    if (bytes.size() > payload->max_size) return false;
    if (!bytes.empty()) std::memcpy(payload->data, bytes.data(), bytes.size());
    payload->length = static_cast<uint32_t>(bytes.size());
    // Bit 0 of the second byte, where an encapsulation header keeps its byte order, picks
    // little-endian; a sample of one byte or none is marked big-endian.
    payload->encapsulation = bytes.size() > 1 && (bytes[1] & 1) ? CDR_LE : CDR_BE;
    return true;
}

bool RawBytesType::deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) {
    // Copies the whole payload, so the vector holds exactly the bytes a writer sent.
    static_cast<Bytes*>(data)->assign(payload->data, payload->data + payload->length);
    return true;
}

// The size is read when the provider runs, so data must still live then.
std::function<uint32_t()> RawBytesType::getSerializedSizeProvider(void* data) {
    return [data] { return static_cast<uint32_t>(static_cast<Bytes*>(data)->size()); };
}

// Every sample Fast DDS allocates through this type is a heap Bytes, freed by deleteData.
void* RawBytesType::createData() {
    return new Bytes();
}

void RawBytesType::deleteData(void* data) {
    delete static_cast<Bytes*>(data);
}

}  // namespace ddsplain
