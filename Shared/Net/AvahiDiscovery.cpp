#include "Shared/Net/ServiceDiscovery.hpp"

namespace zd::shared::net {

std::shared_ptr<ServiceDiscovery> systemServiceDiscovery() { return nullServiceDiscovery(); }

}  // namespace zd::shared::net
