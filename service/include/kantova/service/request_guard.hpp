#pragma once
// Who may talk to the service. It listens on loopback, so any local process and any web page
// the user opens can reach it: a page sends its Origin, and a page reaching us through DNS
// rebinding sends its own host name in Host. Both are checked against what we answer to.

#include <string>
#include <string_view>
#include <vector>

namespace kantova::service {

struct HostPolicy {
  int port = 0;  // the port the service listens on
  // Names the operator serves under behind a proxy, "name" (any port) or "name:port".
  std::vector<std::string> public_hosts;
};

// The Host header's value. Loopback names need our port (or none: a client that leaves it out
// did not come through a browser, which always names a port other than 80).
bool host_allowed(std::string_view host, const HostPolicy& policy);

// An Origin header's value: only the service's own pages' origins pass ("null" never does).
bool origin_allowed(std::string_view origin, const HostPolicy& policy);

// "name" or "name:port" with a plain host name; false for anything else.
bool is_valid_public_host(std::string_view host);

}  // namespace kantova::service
