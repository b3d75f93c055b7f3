// Which address a request comes from: the socket's peer, or, when the peer
// is a proxy the configuration trusts (`trust-proxy ADDRESS/PREFIX`), the
// client that the proxies name in X-Forwarded-For.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct AddressPrefix {
  int family = 0;  // AF_INET or AF_INET6
  uint8_t bytes[16] = {};
  unsigned bits = 0;
};

// "192.0.2.0/24", "2001:db8::/32", or an address alone (all its bits). None
// for anything else (a name, a prefix longer than the address, a zone).
std::optional<AddressPrefix> ParseAddressPrefix(const std::string& text);

// True when the numeric address `address` lies in one of `prefixes`. An
// IPv4-mapped IPv6 address counts as its IPv4 address.
bool InPrefixes(const std::string& address, const std::vector<AddressPrefix>& prefixes);

// The numeric text of a socket address ("-" for another family); an
// IPv4-mapped IPv6 address is given as IPv4.
std::string AddressText(const sockaddr* address);

// The client behind `peer`. When `peer` is not trusted, or `forwardedFor`
// (the X-Forwarded-For header, nullptr when absent) is absent, `peer`
// itself. Otherwise the header's addresses are read from the right (the
// nearest proxy's entry first): trusted ones are passed over, and the first
// untrusted one is the client. An entry that is not a numeric address stops
// the walk and the last trusted address stands, since what is left of it can
// be forged by anyone.
std::string ClientAddress(const std::string& peer, const char* forwardedFor,
                          const std::vector<AddressPrefix>& trusted);
