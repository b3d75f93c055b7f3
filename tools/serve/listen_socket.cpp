/*
 * Builds a socket address from the configured numeric address, then creates, binds and listens on
 * a non-blocking socket and reads back the port actually bound. Each failure throws through
 * `fail`, whose message starts with the listen setting and address:port. The descriptor handed
 * back is a duplicate made as the last step, after every step that can throw.
 */
#include "listen_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "descriptor.h"
#include "tool_error.h"

ListeningSocket OpenListeningSocket(const ServeConfig& config) {
  const std::string shown = config.address + ":" + std::to_string(config.port);
  auto fail = [&](const std::string& reason) {
    return ToolError(config.listenWhere + ": cannot listen on " + shown + ": " + reason);
  };
  sockaddr_storage storage = {};
  std::string host = config.address;
  // A bracketed IPv6 literal such as "[::1]" is unwrapped, since inet_pton takes only the bare
  // form.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  ListeningSocket result;
  socklen_t length = 0;
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(config.port);
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(config.port);
    length = sizeof(sockaddr_in6);
    result.ipv6 = true;
  } else {
    throw fail("'" + config.address + "' is not a numeric IPv4 or IPv6 address");
  }

  Descriptor socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.Get() < 0) throw fail(std::strerror(errno));
  const int on = 1;
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // An IPv6 socket takes IPv6 alone, so binding "::" does not also take the port for IPv4.
  if (result.ipv6) ::setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    const int error = errno;
    std::string reason = std::strerror(error);
    // errno is saved first, since building the message may change it.
    if (error == EADDRINUSE) reason += " (another server has this port)";
    if (error == EADDRNOTAVAIL) reason += " (not an address of this machine)";
    if (error == EACCES) reason += " (ports below 1024 need privileges)";
    throw fail(reason);
  }
  if (::listen(socket.Get(), SOMAXCONN) != 0) throw fail(std::strerror(errno));
  sockaddr_storage bound = {};
  socklen_t boundLength = sizeof(bound);
  // With port 0 the system picks the port, and getsockname is the only way to learn it; the family
  // read back follows result.ipv6 set above.
  if (::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) throw fail(std::strerror(errno));
  result.port = ntohs(result.ipv6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                  : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  // Handed over (a copy, close-on-exec like the original): the caller closes it.
  result.descriptor = ::fcntl(socket.Get(), F_DUPFD_CLOEXEC, 0);
  if (result.descriptor < 0) throw fail(std::strerror(errno));
  return result;
}
