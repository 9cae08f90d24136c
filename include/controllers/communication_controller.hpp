// Messages and commands between applications and the robot's communication
// server, relayed by the robot bridge. The mode is fixed at construction:
// an application talks to the server; the server talks to named applications.
#pragma once

#include <boost/python/dict.hpp>
#include <boost/python/object.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "CommMsgPubSubTypes.h"
#include "CommMsgSimplePubSubTypes.h"
#include "CommRequestPubSubTypes.h"
#include "controllers/base_controller.hpp"
#include "dds_client.hpp"
#include "dds_publisher.hpp"
#include "dds_server.hpp"
#include "dds_subscriber.hpp"
#include "listeners/base_listener.hpp"

class CommunicationController;

// Reply codes of "CommMsgFromServer_In", "CommCommand_In" and the
// applications' command services.
namespace comm_error {
const uint8_t kNone = 0;
const uint8_t kAppNotRegistered = 1;
const uint8_t kCommandNotRegistered = 2;
const uint8_t kNoResponse = 3;
// The command's callable raised, or json could not encode its result.
const uint8_t kCommandFailed = 4;
}  // namespace comm_error

// Messages waiting for a listener, at most; more are dropped and reported.
inline constexpr std::size_t COMM_QUEUE_CAPACITY = 4096;

typedef inbound::Inbox<CommMsgSimple> CommMsgInbox;

// Hands the oldest message of its queue, decoded, to the callable: one per poll.
class CommunicationMsgListener : public BaseListener {
  public:
    CommunicationMsgListener(BaseController* ctrl_ptr, CommMsgInbox& source,
                             const boost::python::object& pyjson,
                             const boost::python::object& callback, int req_num_params);
    void check() override;

  protected:
    virtual void deliver(const CommMsgSimple& message, const boost::python::object& decoded) = 0;

  private:
    CommMsgInbox& _source;  // a member of the controller that owns this listener
    boost::python::object _pyjson;
};

class CommunicationMsgFromServerListener : public CommunicationMsgListener {
  public:
    CommunicationMsgFromServerListener(CommunicationController* ctrl_ptr,
                                       const boost::python::object& callback);

  protected:
    void deliver(const CommMsgSimple& message, const boost::python::object& decoded) override;
};

class CommunicationMsgFromAppListener : public CommunicationMsgListener {
  public:
    CommunicationMsgFromAppListener(CommunicationController* ctrl_ptr,
                                    const boost::python::object& callback);

  protected:
    void deliver(const CommMsgSimple& message, const boost::python::object& decoded) override;
};

class CommunicationCommandListener : public BaseListener {
  public:
    explicit CommunicationCommandListener(CommunicationController* ctrl_ptr);
    void check() override;
    void add_command_callback(const std::string& command, const boost::python::object& callback);

  private:
    CommunicationController& _controller;
    std::map<std::string, PythonCallbackPtr> _callbacks;
};

typedef boost::shared_ptr<CommunicationCommandListener> CommunicationCommandListenerPtr;

class CommunicationController : public BaseController {
  public:
    typedef ddsinterface::DDSServer<CommRequestReqPubSubType, CommRequestRespPubSubType>
        CommandServer;

    CommunicationController(std::string app_id, ddsinterface::DDSParticipantPtr dds_participant,
                            bool comm_server_mode, const json& extra_info);
    ~CommunicationController() override;

    // Application mode.
    void send_msg(const boost::python::dict& data);
    void create_incoming_msg_listener(const boost::python::object& callback);
    void register_command(const std::string& command, const boost::python::object& callback);
    // Communication-server mode.
    void server_send_msg(const std::string& app_id, const boost::python::dict& data);
    void server_create_incoming_msg_listener(const boost::python::object& callback);
    boost::python::object server_command_request(const std::string& app_id,
                                                 const std::string& command,
                                                 const boost::python::dict& data);

    void assert_comm_server_mode() const;
    void assert_not_comm_server_mode() const;

    bool msgfromapp_check_new_data() const { return _msgs_from_app.size() != 0; }
    bool msgfromserver_check_new_data() const { return _msgs_from_server.size() != 0; }
    boost::shared_ptr<CommMsgSimple> msgfromapp_get_data();
    boost::shared_ptr<CommMsgSimple> msgfromserver_get_data();

    // For the listeners: json's dumps and loads on the Python thread.
    std::string encode(const boost::python::object& value) const;
    boost::python::object decode(const std::string& text) const;
    const boost::python::object& pyjson() const { return _pyjson; }
    CommMsgInbox& msgs_from_app() { return _msgs_from_app; }
    CommMsgInbox& msgs_from_server() { return _msgs_from_server; }

    // The oldest request for one of this application's commands, or empty.
    CommandServer::RequestTypePtr pending_command();
    void respond_command(const CommandServer::RequestTypePtr& request,
                         const CommandServer::ResponseTypePtr& response);

  protected:
    void release_endpoints() override;
    // Reports messages dropped from a full queue since the last poll.
    void check_listeners_internal() override;

  private:
    void open_server_mode();
    void open_application_mode();

    boost::python::object _pyjson;
    ddsinterface::DDSPublisher<CommMsgSimplePubSubType>* _dds_pub_msgfromapp_in;
    ddsinterface::DDSSubscriber<CommMsgSimplePubSubType>* _dds_sub_msgfromapp_out;
    boost::mutex _msgfromapp_mutex;
    CommMsgInbox _msgs_from_app;
    ddsinterface::DDSClient<CommMsgReqPubSubType, CommMsgRespPubSubType>* _dds_cli_msgfromserver_in;
    ddsinterface::DDSSubscriber<CommMsgSimplePubSubType>* _dds_sub_msgfromserver_out;
    boost::mutex _msgfromserver_mutex;
    CommMsgInbox _msgs_from_server;
    CommandServer* _dds_ser_commfromserver_out;
    ddsinterface::DDSClient<CommRequestReqPubSubType, CommRequestRespPubSubType>*
        _dds_cli_commfromserver_in;
    CommunicationCommandListenerPtr _command_listener;
    std::string _msgfromserver_out_topic;
    std::string _commfromserver_out_service;
    // Guard the endpoint pointers against shutdown from the exit hook: the
    // sender's (publisher and clients) for a whole send, made without the
    // interpreter lock; the polled server's apart, so a poll never waits for a send.
    std::mutex _send_mutex;
    std::mutex _server_mutex;
};

typedef boost::shared_ptr<CommunicationController> CommunicationControllerPtr;
