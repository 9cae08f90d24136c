// The events of a served request and of its reply, printed alike for the
// bridge's services and the modules' ones.
#pragma once

#include "events.hpp"
#include "sample_json_gen.hpp"
#include "service_server.hpp"

#include <string>

namespace robot_bridge_sim {

/// "key=value ..." of a sample's fields for people; request_id is shown apart.
/// An application's token is a credential: the console only says it is there.
std::string fields_text(const Json& fields);

/// Prints (and keeps, under the service's name) a `request` event.
void print_request_fields(Events& events, const std::string& service, const char* server,
                          int32_t request_id, const std::string& from, Json request);
/// Prints a `reply` event.
void print_reply_fields(Events& events, const std::string& service, const char* server,
                        int32_t request_id, const std::string& to, Json reply, const Delivery& d);

template <class Request>
void print_request(Events& events, const std::string& service, const char* server,
                   const Request& request, const std::string& from) {
    Json fields;
    to_json(fields, request);
    print_request_fields(events, service, server, request.request_id(), from, std::move(fields));
}

template <class Request, class Reply>
void print_reply(Events& events, const std::string& service, const char* server,
                 const Request& request, const std::string& to, const Reply& reply,
                 const Delivery& d) {
    Json fields;
    to_json(fields, reply);
    print_reply_fields(events, service, server, request.request_id(), to, std::move(fields), d);
}

}  // namespace robot_bridge_sim
