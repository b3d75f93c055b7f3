// The server's listening socket, bound before the HTTP library starts so that
// a failure names the configured address, port and reason.
#pragma once

#include <cstdint>

#include "serve_config.h"

struct ListeningSocket {
  int descriptor = -1;  // non-blocking, close-on-exec, listening; the caller's to close
  bool ipv6 = false;
  uint16_t port = 0;    // the port bound (the one the system chose for port 0)
};

// Binds config.address:config.port. Throws ToolError "WHERE: reason" (WHERE:
// the listen setting) for an address that is not a numeric IPv4 or IPv6
// address, and for a socket that cannot be bound or listen, with the
// system's reason.
ListeningSocket OpenListeningSocket(const ServeConfig& config);
