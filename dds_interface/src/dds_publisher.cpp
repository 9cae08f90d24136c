// The publishers of every message type of the system.
#include "detail/dds_publisher_impl.hpp"

namespace ddsinterface {

#define TOVI_DDS_INSTANTIATE(T)          \
    template class PublisherListener<T>; \
    template class DDSPublisher<T>;
TOVI_DDS_MESSAGE_TYPES(TOVI_DDS_INSTANTIATE)

}  // namespace ddsinterface
