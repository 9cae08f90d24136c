#include "controllers/interactions_controller.hpp"

#include <boost/make_shared.hpp>

#include "dds_names/dds_names.hpp"
#include "dds_participant.hpp"
#include "exceptions/tovi_exception.hpp"
#include "utils.hpp"

namespace {

// Whether `id` is below the group's "num_interactions". A document the bridge
// would not send (a group that is no object, a count that is no number)
// refuses every id.
bool valid_id(const json& group, int id) {
    if (!group.is_object()) return false;
    const auto count = group.find("num_interactions");
    if (count == group.end()) return false;
    if (count->is_number_unsigned()) {
        return id < 0 || static_cast<uint64_t>(id) < count->get<uint64_t>();
    }
    if (count->is_number_integer()) return id < count->get<int64_t>();
    if (count->is_number_float()) return id < count->get<double>();
    return false;
}

}  // namespace

InteractionsController::InteractionsController(std::string app_id,
                                               ddsinterface::DDSParticipantPtr dds_participant,
                                               bool comm_server_mode, const json& extra_info)
    : BaseController(std::move(app_id), std::move(dds_participant), comm_server_mode, extra_info),
      _dds_pub_interleds(nullptr) {
    _dds_pub_interleds = open_outbound<InteractionLedsPubSubType>(
        DDS_INTERACTIONS_LEDS_TOPIC, ddsinterface::config_publisher::WAIT_ACK);
    if (!_dds_pub_interleds) {
        throw ToviArmsException("Could not create LEDs Interaction DDS publisher");
    }
}

InteractionsController::~InteractionsController() {
    ToviUtils::detail::ScopedGilRelease unlocked;
    release_endpoints();
}

void InteractionsController::release_endpoints() {
    // In a forked child the publisher's threads stayed in the parent.
    if (!owned_by_this_process()) return;
    {
        // A send in progress ends first; a later one finds no publisher.
        std::lock_guard<std::mutex> lock(_publish_mutex);
        _dds_pub_interleds = nullptr;
    }
    BaseController::release_endpoints();
}

void InteractionsController::led_interaction(std::string group, int id, double duration) {
    ensure_owned_by_this_process();
    const auto leds = _extra_info.is_object() ? _extra_info.find("leds") : _extra_info.end();
    if (leds == _extra_info.end() || !leds->is_object() || !leds->contains(group)) {
        throw ToviInteractionsUnknownGroup("Provided LEDs Interactions Group not valid.");
    }
    if (!valid_id(leds->at(group), id)) {
        throw ToviInteractionsNotValidID("Provided LEDs Interactions ID not valid.");
    }
    auto sample = boost::make_shared<InteractionLeds>();
    sample->leds_group(std::move(group));
    sample->id(static_cast<uint8_t>(id));
    sample->duration(ToviUtils::to_float(duration));
    send_unlocked(_dds_pub_interleds, sample);
}
