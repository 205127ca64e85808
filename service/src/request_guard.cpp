/*
 * Decides whether Host and Origin header values name this service. split_host lowercases the name,
 * keeps brackets on IPv6 literals and allows only hex digits, colons and dots inside them, limits
 * other names to letters, digits, '-', '.' and '_', drops one trailing dot, and reads an optional
 * port. Loopback names pass with no port or with the service's own port. Any other name must match
 * a configured public host, parsed the same way: an entry without a port accepts any port, and one
 * with a port is compared with the request's port or the scheme's default.
 */
#include "kantova/service/request_guard.hpp"

#include <algorithm>
#include <optional>

namespace kantova::service {

namespace {

struct HostPort {
  std::string name;  // lower case; IPv6 keeps its brackets
  std::optional<int> port;
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<int> parse_port(std::string_view s) {
  // More than five digits is rejected before the loop, so v cannot overflow; "99999" is caught by
  // the range check after it.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return std::nullopt;
  return v;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

std::optional<HostPort> split_host(std::string_view s) {
  if (s.empty()) return std::nullopt;
  HostPort out;
  std::string_view rest;
  if (s.front() == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    for (char c : s.substr(1, close - 1)) {
      const char l = lower(c);
      if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f') || l == ':' || l == '.')) return std::nullopt;
    }
    out.name = std::string(s.substr(0, close + 1));
    rest = s.substr(close + 1);
  } else {
    const auto colon = s.find(':');
    const auto name = s.substr(0, colon);
    if (name.empty()) return std::nullopt;
    // rest keeps the colon, so "a:b:c" fails when "b:c" is read as a port.
    rest = colon == std::string_view::npos ? std::string_view{} : s.substr(colon);
    for (char c : name) {
      if (!is_name_char(lower(c))) return std::nullopt;
      out.name.push_back(lower(c));
    }
    // One trailing dot names the same host; browsers keep it in Host.
    if (out.name.size() > 1 && out.name.back() == '.') out.name.pop_back();
  }
  // Also lowers bracketed literals: "[FE80::1]" becomes "[fe80::1]".
  std::transform(out.name.begin(), out.name.end(), out.name.begin(), lower);
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    const auto port = parse_port(rest.substr(1));
    if (!port) return std::nullopt;
    out.port = port;
  }
  return out;
}

bool is_loopback_name(const std::string& name) {
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

bool matches_public(const HostPort& hp, const HostPolicy& policy, int default_port) {
  for (const auto& entry : policy.public_hosts) {
    const auto allowed = split_host(entry);
    if (!allowed || allowed->name != hp.name) continue;
    if (!allowed->port) return true;
    if (hp.port.value_or(default_port) == *allowed->port) return true;
  }
  return false;
}

}  // namespace

bool host_allowed(std::string_view host, const HostPolicy& policy) {
  const auto hp = split_host(host);
  if (!hp) return false;
  // A loopback Host with no port is accepted whatever port the service listens on.
  if (is_loopback_name(hp->name) && (!hp->port || *hp->port == policy.port)) return true;
  // A Host without a port counts as port 80 when compared with a public entry.
  return matches_public(*hp, policy, 80);
}

bool origin_allowed(std::string_view origin, const HostPolicy& policy) {
  int default_port;
  if (origin.starts_with("http://")) {
    default_port = 80;
    origin.remove_prefix(7);
  } else if (origin.starts_with("https://")) {
    default_port = 443;
    origin.remove_prefix(8);
  } else {
    return false;  // "null", other schemes, garbage
  }
  const auto hp = split_host(origin);
  if (!hp) return false;
  // Our own pages are plain http on our port.
  if (default_port == 80 && is_loopback_name(hp->name) && hp->port.value_or(80) == policy.port) return true;
  return matches_public(*hp, policy, default_port);
}

bool is_valid_public_host(std::string_view host) {
  const auto hp = split_host(host);
  // A bare "." survives split_host because only longer names lose their trailing dot, so it is
  // refused here; "example." becomes "example".
  return hp && !hp->name.empty() && hp->name != ".";
}

}  // namespace kantova::service
