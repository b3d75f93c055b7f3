// The connections open on the server, for what libmicrohttpd does not do
// itself: a limit of connections per client address, a deadline for each
// whole request header (so that a client sending a byte now and then cannot
// hold a connection), and closing the idle connections when the server stops.
//
// A connection is cut by shutting its socket down: the library then sees the
// end of the stream and closes the connection itself, in its own thread.
// Every socket is shut down under the registry's lock, and a connection
// leaves the registry (Closed) before the library closes its socket, so a
// socket number is never used after it has been closed and reused.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

struct ConnectionState {
  std::string peer;        // the socket's peer, numeric
  int socket = -1;
  bool trusted = false;    // a trusted proxy: no per-address limit
  bool inRequest = false;  // its request header arrived and the response has not ended
  bool cutForDeadline = false;
  bool cutForStop = false;
  uint64_t requests = 0;   // requests ended on it
  // The socket's byte counts when its last request ended.
  uint64_t sentAtRequestEnd = 0;
  uint64_t receivedAtRequestEnd = 0;
  std::chrono::steady_clock::time_point deadline;
};

class ConnectionRegistry {
public:
  using Clock = std::chrono::steady_clock;

  // `perAddressLimit` 0: no limit.
  ConnectionRegistry(unsigned perAddressLimit, Clock::duration headerTimeout)
      : perAddressLimit_(perAddressLimit), headerTimeout_(headerTimeout) {}

  // Whether one more connection from `peer` may be accepted. Checked as the
  // library accepts and counted when it has added the connection, so with
  // several worker threads the count may pass the limit by a thread or two.
  bool MayAccept(const std::string& peer) const;
  // Counts `state` (which it does not own) and starts its header deadline.
  void Opened(ConnectionState* state, Clock::time_point now);
  // The request header arrived: no deadline while the request runs.
  void HeaderReceived(ConnectionState* state);
  // The response ended: the next request header has its deadline from `now`.
  void RequestEnded(ConnectionState* state, Clock::time_point now);
  // Forgets `state`; to be called before its socket is closed.
  void Closed(ConnectionState* state);
  // Shuts down the connections whose header deadline is before `now`,
  // marking them cutForDeadline; returns how many.
  size_t CutExpired(Clock::time_point now);
  // Shuts down the connections that wait for a request (kept-alive ones and
  // ones still receiving a header), marking them cutForStop; returns how many
  // connections are open.
  size_t CutIdle();

private:
  mutable std::mutex lock_;
  const unsigned perAddressLimit_;
  const Clock::duration headerTimeout_;
  std::unordered_map<std::string, unsigned> perAddress_;
  std::set<std::pair<Clock::time_point, ConnectionState*>> deadlines_;
  std::unordered_set<ConnectionState*> open_;
};
