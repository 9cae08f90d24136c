// The servers of every service of the system.
#include "detail/dds_server_impl.hpp"

namespace ddsinterface {

#define TOVI_DDS_INSTANTIATE(Q, R)              \
    template class ServerRequestListener<Q, R>; \
    template class DDSServer<Q, R>;
TOVI_DDS_SERVICE_TYPES(TOVI_DDS_INSTANTIATE)

}  // namespace ddsinterface
