// What the raw baselines share: a plain Fast DDS client of one service with
// the QoS of the SDK's clients, and the registration request of an application.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "RegisterAppPubSubTypes.h"
#include "dds_plain.hpp"
#include "dds_qos.hpp"
#include "tovi_constants.hpp"

namespace rawbench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

/// A plain client of one service: its request writer and reply reader.
template <class ReqTS, class RespTS>
class ServiceClient {
  public:
    using Req = typename ReqTS::type;
    using Resp = typename RespTS::type;

    ServiceClient(ddsplain::fdds::DomainParticipant* p, const std::string& service, bool big)
        : _writer(p, ddsplain::topic<ReqTS>(p, service + "_req"),
                  ddsinterface::client_request_writer_qos(big)),
          _reader(p, ddsplain::topic<RespTS>(p, service + "_resp"),
                  ddsinterface::client_reply_reader_qos(big), nullptr) {}

    /// Waits until the service's reader and writer are matched, until `limit`.
    bool matched(Clock::time_point limit) const {
        if (!_writer || !_reader) return false;
        while (_writer.matched() != 1 || _reader.matched() != 1) {
            if (Clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    /// Writes `request` until its reply arrives; `lost` counts the requests
    /// that went unanswered for a second (five at most).
    bool call(Req& request, Resp& reply, int& lost) {
        ddsplain::fdds::SampleInfo info;
        for (; lost < 5; ++lost) {
            request.request_id(++_last_id);
            _writer->write(&request);
            const auto sent = Clock::now();
            while (ms_since(sent) < 1000) {
                if (!_reader->wait_for_unread_message(eprosima::fastrtps::Duration_t(0, 100000000)))
                    continue;
                while (_reader->take_next_sample(&reply, &info) ==
                       eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
                    if (info.valid_data && reply.request_id() == _last_id) return true;
                }
            }
        }
        return false;
    }

  private:
    ddsplain::WriterHolder _writer;
    ddsplain::ReaderHolder _reader;
    int32_t _last_id = 0;
};

using RegisterClient = ServiceClient<RegisterAppReqPubSubType, RegisterAppRespPubSubType>;

inline RegisterAppReq registration(const std::string& app_id, int32_t token,
                                   RegisterAppAction action) {
    RegisterAppReq request;
    request.app_id(app_id);
    request.app_token(token);
    request.action(action);
    request.tovi_dds_version(ddsmessages::DDS_INTERFACE_VERSION);
    return request;
}

}  // namespace rawbench
