// The process's entry into one DDS domain: owner and factory of every endpoint.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <map>
#include <mutex>
#include <string>

#include "dds_client.hpp"
#include "dds_publisher.hpp"
#include "dds_qos.hpp"
#include "dds_server.hpp"
#include "dds_subscriber.hpp"

namespace ddsinterface {

class DDSParticipant;
typedef boost::shared_ptr<DDSParticipant> DDSParticipantPtr;

/// Owns the domain participant and every endpoint created through it. The
/// factory returns plain pointers, valid until the endpoint is deleted by name
/// or the participant is destroyed. Endpoints may be created, found and deleted
/// from any thread; the participant itself is destroyed by its last holder.
class DDSParticipant {
  public:
    /// A participant in dds_domain_id, or an empty handle when Fast DDS refuses it.
    static DDSParticipantPtr createParticipant(const std::string& participant_name, uint32_t config,
                                               uint32_t dds_domain_id);
    ~DDSParticipant();
    DDSParticipant(const DDSParticipant&) = delete;
    DDSParticipant& operator=(const DDSParticipant&) = delete;

    bool is_initialized() const { return initialized; }

    template <typename Ttop>
    DDSPublisher<Ttop>* create_publisher(const std::string& publisher_name, uint32_t config) {
        return create_endpoint<DDSPublisher<Ttop>>(_publishers, publisher_name, config);
    }
    template <typename Ttop>
    DDSSubscriber<Ttop>* create_subscriber(const std::string& subscriber_name, uint32_t config) {
        return create_endpoint<DDSSubscriber<Ttop>>(_subscribers, subscriber_name, config);
    }
    template <typename Treq, typename Tresp>
    DDSServer<Treq, Tresp>* create_server(const std::string& server_name, uint32_t config) {
        return create_endpoint<DDSServer<Treq, Tresp>>(_servers, server_name, config);
    }
    /// Blocks up to about 1 s: a client exists only once exactly one server answers.
    template <typename Treq, typename Tresp>
    DDSClient<Treq, Tresp>* create_client(const std::string& client_name, uint32_t config) {
        return create_endpoint<DDSClient<Treq, Tresp>>(_clients, client_name, config,
                                                       CLIENT_SETUP_TIMEOUT_MS);
    }

    template <typename Ttop>
    DDSPublisher<Ttop>* get_publisher(const std::string& publisher_name) {
        return get_endpoint<DDSPublisher<Ttop>>(_publishers, publisher_name);
    }
    template <typename Ttop>
    DDSSubscriber<Ttop>* get_subscriber(const std::string& subscriber_name) {
        return get_endpoint<DDSSubscriber<Ttop>>(_subscribers, subscriber_name);
    }
    template <typename Treq, typename Tresp>
    DDSServer<Treq, Tresp>* get_server(const std::string& server_name) {
        return get_endpoint<DDSServer<Treq, Tresp>>(_servers, server_name);
    }
    template <typename Treq, typename Tresp>
    DDSClient<Treq, Tresp>* get_client(const std::string& client_name) {
        return get_endpoint<DDSClient<Treq, Tresp>>(_clients, client_name);
    }

    void delete_publisher(const std::string& publisher_name);
    void delete_subscriber(const std::string& subscriber_name);
    void delete_server(const std::string& server_name);
    void delete_client(const std::string& client_name);

  private:
    static constexpr uint32_t CLIENT_SETUP_TIMEOUT_MS = 1000;

    DDSParticipant(const std::string& participant_name, uint32_t config, uint32_t dds_domain_id);
    bool init();

    // An entry with an empty pointer holds its name while its endpoint is
    // built or destroyed without the lock: a client's set-up waits up to a
    // second for its server, and a deletion waits for the endpoint's Fast DDS
    // listeners. Meanwhile the name is taken, and nothing is found under it.
    template <typename Endpoint, typename BasePtr, typename... Extra>
    Endpoint* create_endpoint(std::map<std::string, BasePtr>& endpoints, const std::string& name,
                              uint32_t config, Extra... extra) {
        if (!initialized) return nullptr;
        {
            std::lock_guard<std::mutex> lock(_endpoints_mutex);
            if (!endpoints.emplace(name, BasePtr()).second) return nullptr;
        }
        BasePtr endpoint;
        try {
            endpoint.reset(new Endpoint(name, _participant, config, extra...));
        } catch (...) {
            release_name(endpoints, name);
            throw;
        }
        auto* typed = static_cast<Endpoint*>(endpoint.get());
        if (!typed->is_initialized()) {
            endpoint.reset();
            release_name(endpoints, name);
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(_endpoints_mutex);
        endpoints[name] = std::move(endpoint);
        return typed;
    }

    template <typename Endpoint, typename BasePtr>
    Endpoint* get_endpoint(std::map<std::string, BasePtr>& endpoints, const std::string& name) {
        if (!initialized) return nullptr;
        std::lock_guard<std::mutex> lock(_endpoints_mutex);
        auto it = endpoints.find(name);
        return it == endpoints.end() ? nullptr : dynamic_cast<Endpoint*>(it->second.get());
    }

    template <typename BasePtr>
    void delete_endpoint(std::map<std::string, BasePtr>& endpoints, const std::string& name) {
        if (!initialized) return;
        BasePtr endpoint;
        {
            std::lock_guard<std::mutex> lock(_endpoints_mutex);
            auto it = endpoints.find(name);
            // Empty: still being built (not registered yet) or already going.
            if (it == endpoints.end() || !it->second) return;
            endpoint.swap(it->second);
        }
        endpoint.reset();
        release_name(endpoints, name);
    }

    template <typename BasePtr>
    void release_name(std::map<std::string, BasePtr>& endpoints, const std::string& name) {
        std::lock_guard<std::mutex> lock(_endpoints_mutex);
        endpoints.erase(name);
    }

    eprosima::fastdds::dds::DomainParticipant* _participant = nullptr;
    std::string _participant_name;
    uint32_t _config;
    uint32_t _dds_domain_id;
    std::map<std::string, DDSPublisherBasePtr> _publishers;
    std::map<std::string, DDSSubscriberBasePtr> _subscribers;
    std::map<std::string, DDSServerBasePtr> _servers;
    std::map<std::string, DDSClientBasePtr> _clients;
    // Guards the four maps; never held while an endpoint is built or destroyed.
    std::mutex _endpoints_mutex;
    bool initialized = false;
};

}  // namespace ddsinterface
