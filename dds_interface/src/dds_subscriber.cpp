// The subscribers of every message type of the system.
#include "detail/dds_subscriber_impl.hpp"

namespace ddsinterface {

#define TOVI_DDS_INSTANTIATE(T)           \
    template class SubscriberListener<T>; \
    template class DDSSubscriber<T>;
TOVI_DDS_MESSAGE_TYPES(TOVI_DDS_INSTANTIATE)

}  // namespace ddsinterface
