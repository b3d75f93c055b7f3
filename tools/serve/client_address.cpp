/*
 * Parses configured address prefixes, tests numeric addresses against them byte by byte, gives
 * socket addresses as text, and walks X-Forwarded-For from its right end. ParseAddress serves
 * ParseAddressPrefix, InPrefixes and ClientAddress, and AddressText writes a mapped address as
 * IPv4 too, so an IPv4-mapped IPv6 address compares as its IPv4 form wherever it comes from.
 */
#include "client_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

// `text` as a numeric address in `bytes` (4 or 16 of them), IPv4-mapped IPv6
// addresses as IPv4. The family, or 0 when it is not an address.
int ParseAddress(const std::string& text, uint8_t (&bytes)[16]) {
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return AF_INET;
  if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return 0;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // When the first 12 bytes are the IPv4-mapped prefix, the IPv4 address is the last 4, moved to
  // the front so that they compare like a plain IPv4 address.
  if (std::memcmp(bytes, kMapped, sizeof(kMapped)) == 0) {
    std::memmove(bytes, bytes + 12, 4);
    return AF_INET;
  }
  return AF_INET6;
}

std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  // All blanks or empty: an empty string, which ParseAddress then refuses.
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

}  // namespace

std::optional<AddressPrefix> ParseAddressPrefix(const std::string& text) {
  const size_t slash = text.find('/');
  AddressPrefix prefix;
  prefix.family = ParseAddress(text.substr(0, slash), prefix.bytes);
  if (prefix.family == 0) return std::nullopt;
  const unsigned width = prefix.family == AF_INET ? 32 : 128;
  prefix.bits = width;
  if (slash != std::string::npos) {
    const std::string bits = text.substr(slash + 1);
    if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    prefix.bits = static_cast<unsigned>(std::stoul(bits));
    if (prefix.bits > width) return std::nullopt;
  }
  return prefix;
}

bool InPrefixes(const std::string& address, const std::vector<AddressPrefix>& prefixes) {
  uint8_t bytes[16] = {};
  const int family = ParseAddress(address, bytes);
  if (family == 0) return false;
  for (const AddressPrefix& prefix : prefixes) {
    if (prefix.family != family) continue;
    const unsigned whole = prefix.bits / 8;
    const unsigned rest = prefix.bits % 8;
    // For /20, whole = 2 bytes are compared as they are and rest = 4 gives the mask 0xF0 on byte
    // 2; for /32 or /128 rest is 0, and byte `whole`, past the address, is never read.
    if (std::memcmp(bytes, prefix.bytes, whole) != 0) continue;
    const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
    if (rest != 0 && ((bytes[whole] ^ prefix.bytes[whole]) & mask) != 0) continue;
    return true;
  }
  return false;
}

std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "-";
  if (address == nullptr) return text;
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof(text));
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof(text));
    } else {
      inet_ntop(AF_INET6, &v6, text, sizeof(text));
    }
  }
  return text;
}

std::string ClientAddress(const std::string& peer, const char* forwardedFor,
                          const std::vector<AddressPrefix>& trusted) {
  if (forwardedFor == nullptr || !InPrefixes(peer, trusted)) return peer;
  std::string client = peer;
  const std::string header = forwardedFor;
  size_t end = header.size();
  while (true) {
    const size_t comma = end == 0 ? std::string::npos : header.rfind(',', end - 1);
    const size_t begin = comma == std::string::npos ? 0 : comma + 1;
    const std::string entry = Trim(header.substr(begin, end - begin));
    uint8_t bytes[16];
    // An entry that is not an address, an empty one from ",," included, ends the walk at the last
    // address taken, which starts as the peer.
    if (ParseAddress(entry, bytes) == 0) return client;
    client = entry;
    if (!InPrefixes(entry, trusted) || comma == std::string::npos) return client;
    end = comma;
  }
}
