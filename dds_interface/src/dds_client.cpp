// The clients of every service of the system.
#include "detail/dds_client_impl.hpp"

namespace ddsinterface {

#define TOVI_DDS_INSTANTIATE(Q, R)               \
    template class ClientRequestListener<Q, R>;  \
    template class ClientResponseListener<Q, R>; \
    template class DDSClient<Q, R>;
TOVI_DDS_SERVICE_TYPES(TOVI_DDS_INSTANTIATE)

}  // namespace ddsinterface
