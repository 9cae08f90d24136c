// Readers of what the applications send. Fast DDS drops a sample that does
// not decode inside take() without a word; these readers say so with a
// `malformed` event, so that whoever sent one can tell that it arrived and
// was dropped rather than lost on the way.
//
// The count is kept per thread, and each take() counted on its own: take()
// decodes on the thread that calls it, and were in-process delivery on (the
// participant factory turns it off), a callback could take from another
// reader on that same thread meanwhile, inside a write of its own.
#pragma once

#include "dds_plain.hpp"
#include "events.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace robot_bridge_sim {

/// Samples that failed to decode on this thread so far.
inline uint64_t& failed_decodes_here() {
    thread_local uint64_t count = 0;
    return count;
}

/// The type support `Ttop` counting its failed decodes. It serves a reader
/// only when it is the first type of its name registered on the
/// participant: topics refer to their type by name.
template <class Ttop>
class CheckedType : public Ttop {
  public:
    bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) override {
        if (Ttop::deserialize(payload, data)) return true;
        ++failed_decodes_here();
        return false;
    }
};

/// Takes the next sample like DataReader::take_next_sample; `failed` grows by
/// the samples that it dropped because they did not decode.
inline ReturnCode_t take_counted(ddsplain::fdds::DataReader* reader, void* sample,
                                 ddsplain::fdds::SampleInfo* info, uint64_t& failed) {
    const uint64_t before = failed_decodes_here();
    const ReturnCode_t rc = reader->take_next_sample(sample, info);
    failed += failed_decodes_here() - before;
    return rc;
}

/// Prints a `malformed` event: `count` samples on `topic` did not decode.
inline void report_malformed(Events& events, const std::string& topic, uint64_t count) {
    events.emit("malformed", {{"topic", topic}, {"count", count}},
                topic + ": " + std::to_string(count) + " sample(s) that do not decode dropped");
}

/// The type registered under `type_name` on `p` counts its failed decodes.
template <class Ttop>
bool decodes_checked(ddsplain::fdds::DomainParticipant* p, const std::string& type_name) {
    return dynamic_cast<CheckedType<Ttop>*>(p->find_type(type_name).get()) != nullptr;
}

/// A reader of `topic` that hands each valid sample of a live instance to
/// `on_sample` on a Fast DDS thread and reports what does not decode.
template <class Ttop>
class CheckedReader {
  public:
    using Sample = typename Ttop::type;
    using Callback = std::function<void(const Sample&, const ddsplain::fdds::SampleInfo&)>;

    CheckedReader(ddsplain::fdds::DomainParticipant* p, const std::string& topic, Events& events,
                  Callback on_sample, const ddsplain::EndpointQos& qos)
        : _listener(topic, events, std::move(on_sample)),
          _holder(p, topic, ddsplain::fdds::TypeSupport(new CheckedType<Ttop>()),
                  ddsplain::reader_qos(qos), &_listener) {
        _checked =
            _holder && decodes_checked<Ttop>(p, _holder->get_topicdescription()->get_type_name());
    }
    CheckedReader(const CheckedReader&) = delete;
    CheckedReader& operator=(const CheckedReader&) = delete;

    explicit operator bool() const { return static_cast<bool>(_holder); }
    /// False when a type of the same name was registered unchecked before.
    bool checked() const { return _checked; }
    int32_t matched() const { return _holder.matched(); }

  private:
    struct Listener : ddsplain::fdds::DataReaderListener {
        Listener(std::string t, Events& e, Callback cb)
            : topic(std::move(t)), events(e), on_sample(std::move(cb)) {}
        void on_data_available(ddsplain::fdds::DataReader* reader) override {
            Sample sample;
            ddsplain::fdds::SampleInfo info;
            uint64_t failed = 0;
            while (take_counted(reader, &sample, &info, failed) == ReturnCode_t::RETCODE_OK) {
                if (info.valid_data &&
                    info.instance_state == ddsplain::fdds::ALIVE_INSTANCE_STATE) {
                    on_sample(sample, info);
                }
            }
            if (failed > 0) report_malformed(events, topic, failed);
        }
        const std::string topic;
        Events& events;
        Callback on_sample;
    };
    Listener _listener;  // declared first: it outlives the reader
    ddsplain::ReaderHolder _holder;
    bool _checked = false;
};

}  // namespace robot_bridge_sim
