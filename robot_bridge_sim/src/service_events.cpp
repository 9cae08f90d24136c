/*
 * Turns a served request or its reply into an event: a one-line summary for people plus the
 * structured fields, with the request's id, its server and the requester's name.
 */
#include "service_events.hpp"

namespace robot_bridge_sim {

std::string fields_text(const Json& fields) {
    std::string text;
    for (const auto& [key, value] : fields.items()) {
        // The id is already in the summary's "#id".
        if (key == "request_id") continue;
        if (!text.empty()) text += ' ';
        if (key == "app_token") {
            text += "app_token=<hidden>";
            continue;
        }
        // Strings are single-quoted; other values are dumped on one line, invalid UTF-8 replaced
        // rather than thrown on, e.g. {"request_id":3,"name":"arm","speed":0.5} gives "name='arm'
        // speed=0.5".
        text += key + "=" +
                (value.is_string() ? "'" + value.get<std::string>() + "'"
                                   : value.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    return text;
}

void print_request_fields(Events& events, const std::string& service, const char* server,
                          int32_t request_id, const std::string& from, Json request) {
    const std::string summary = service + " #" + std::to_string(request_id) + " from '" + from +
                                "': " + fields_text(request);
    // Requests are recorded under the service's name, whereas replies below are only emitted.
    events.record("request", service,
                  {{"service", service},
                   {"server", server},
                   {"request_id", request_id},
                   {"from", from},
                   {"request", std::move(request)}},
                  summary);
}

void print_reply_fields(Events& events, const std::string& service, const char* server,
                        int32_t request_id, const std::string& to, Json reply, const Delivery& d) {
    std::string summary =
        service + " #" + std::to_string(request_id) + " to '" + to + "': " + fields_text(reply);
    // Holds under a millisecond are left out of the summary; longer ones show as whole
    // milliseconds, e.g. 12.7 shows as 12, while held_ms keeps the exact value.
    if (d.held.count() >= 1) {
        summary += " (held " + std::to_string(static_cast<int>(d.held.count())) + " ms)";
    }
    if (!d.matched) summary += " (reply reader of the requester not matched)";
    if (!d.written) summary += " (write failed)";
    events.emit("reply",
                {{"service", service},
                 {"server", server},
                 {"request_id", request_id},
                 {"to", to},
                 {"reply", std::move(reply)},
                 {"held_ms", d.held.count()},
                 {"matched", d.matched},
                 {"written", d.written}},
                summary);
}

}  // namespace robot_bridge_sim
