#include "dds_participant.hpp"

#include <chrono>
#include <cstdlib>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastrtps/xmlparser/XMLProfileManager.h>
#include <memory>

namespace ddsinterface {

using eprosima::fastdds::dds::DomainParticipantFactory;
using eprosima::fastdds::dds::DomainParticipantQos;

DomainParticipantQos create_participant_qos(const std::string& participant_name, uint32_t config) {
    DomainParticipantQos qos;
    qos.name(participant_name);

    auto& discovery = qos.wire_protocol().builtin.discovery_config;
    discovery.discoveryProtocol = eprosima::fastrtps::rtps::DiscoveryProtocol_t::SIMPLE;
    discovery.use_SIMPLE_EndpointDiscoveryProtocol = true;
    discovery.m_simpleEDP.use_PublicationWriterANDSubscriptionReader = true;
    discovery.m_simpleEDP.use_PublicationReaderANDSubscriptionWriter = true;
    discovery.leaseDuration_announcementperiod = eprosima::fastrtps::Duration_t(1, 0);
    discovery.leaseDuration = eprosima::fastrtps::Duration_t(3, 0);

    if (config & config_participant::ONLY_THIS_HOST) {
        discovery.ignoreParticipantFlags =
            eprosima::fastrtps::rtps::ParticipantFilteringFlags::FILTER_DIFFERENT_HOST;
    } else {
        auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
        udp->maxMessageSize = 9216;
        udp->sendBufferSize = 9216;
        // Room for whole camera frames: a datagram dropped here waits for the
        // writer's repair, and the writer's next frame may replace it first.
        // Local to the process (the kernel caps it at net.core.rmem_max).
        udp->receiveBufferSize = RECEIVE_BUFFER_SIZE;
        udp->non_blocking_send = true;
        qos.transport().user_transports.push_back(udp);
        qos.transport().use_builtin_transports = false;
    }
    return qos;
}

bool domain_ports_fit(const DomainParticipantQos& qos, uint32_t domain_id) {
    const auto& ports = qos.wire_protocol().port;
    const int32_t id = qos.wire_protocol().participant_id;
    const uint64_t participant = id > 0 ? static_cast<uint64_t>(id) * ports.participantIDGain : 0;
    const uint64_t base = uint64_t{ports.portBase} + uint64_t{ports.domainIDGain} * domain_id;
    for (uint64_t offset : {uint64_t{ports.offsetd0}, uint64_t{ports.offsetd2},
                            ports.offsetd1 + participant, ports.offsetd3 + participant}) {
        if (base + offset > 65535) return false;
    }
    return true;
}

DomainParticipantFactory* participant_factory() {
    // Fast DDS 2.9.1 hands a sample to a reader of another participant of the
    // same process directly, through a plain pointer that the writer keeps
    // while it is matched. Deleting a participant frees its readers at once,
    // discovery readers included, while the other participant learns that it
    // left only later, over UDP: until then its writers, the discovery
    // writers among them, may still call into the freed readers and crash the
    // process. In-process delivery is off, so participants of one process
    // exchange samples through their transports as separate processes do.
    // The setting is process-wide: it holds for every participant of the
    // process, this library's or not. It is set once the profile files that
    // Fast DDS reads by itself are loaded, so that none of them turns it back
    // on, and before this library creates its first participant; a profile
    // that the application loads later with library settings of its own can
    // turn it back on. The endpoints keep their guards for that case, where
    // a reader of this process gets a sample inside the writer's write().
    static DomainParticipantFactory* const factory = [] {
        auto* f = DomainParticipantFactory::get_instance();
        f->load_profiles();
        using eprosima::fastrtps::xmlparser::XMLProfileManager;
        eprosima::fastrtps::LibrarySettingsAttributes settings =
            XMLProfileManager::library_settings();
        settings.intraprocess_delivery = eprosima::fastrtps::INTRAPROCESS_OFF;
        XMLProfileManager::library_settings(settings);
        return f;
    }();
    return factory;
}

DDSParticipantPtr DDSParticipant::createParticipant(const std::string& participant_name,
                                                    uint32_t config, uint32_t dds_domain_id) {
    DDSParticipantPtr participant(new DDSParticipant(participant_name, config, dds_domain_id));
    return participant->is_initialized() ? participant : DDSParticipantPtr();
}

DDSParticipant::DDSParticipant(const std::string& participant_name, uint32_t config,
                               uint32_t dds_domain_id)
    : _participant_name(participant_name), _config(config), _dds_domain_id(dds_domain_id) {
    initialized = init();
}

bool DDSParticipant::init() {
    // Request ids of the clients come from this generator.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::srand(static_cast<unsigned>(static_cast<uint64_t>(ns) & 0xffffffffu));

    const DomainParticipantQos qos = create_participant_qos(_participant_name, _config);
    if (!domain_ports_fit(qos, _dds_domain_id)) return false;
    _participant = participant_factory()->create_participant(
        _dds_domain_id, qos, nullptr, eprosima::fastdds::dds::StatusMask::all());
    return _participant != nullptr;
}

DDSParticipant::~DDSParticipant() {
    // Endpoints first, clients before servers, so that the domain participant
    // is empty when it is deleted.
    _publishers.clear();
    _subscribers.clear();
    _clients.clear();
    _servers.clear();
    if (_participant != nullptr)
        DomainParticipantFactory::get_instance()->delete_participant(_participant);
}

void DDSParticipant::delete_publisher(const std::string& publisher_name) {
    delete_endpoint(_publishers, publisher_name);
}

void DDSParticipant::delete_subscriber(const std::string& subscriber_name) {
    delete_endpoint(_subscribers, subscriber_name);
}

void DDSParticipant::delete_server(const std::string& server_name) {
    delete_endpoint(_servers, server_name);
}

void DDSParticipant::delete_client(const std::string& client_name) {
    delete_endpoint(_clients, client_name);
}

}  // namespace ddsinterface
