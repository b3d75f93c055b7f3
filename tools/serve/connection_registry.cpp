/*
 * Keeps three views of the open connections under one mutex: a count per untrusted peer, a set
 * ordered by header deadline, and the set of open states. Opened, HeaderReceived, RequestEnded and
 * Closed add or remove a connection's deadline; CutExpired and CutIdle walk those sets and shut
 * sockets down.
 */
#include "connection_registry.h"

#include <sys/socket.h>

bool ConnectionRegistry::MayAccept(const std::string& peer) const {
  // The limit is const, so this check needs no lock.
  if (perAddressLimit_ == 0) return true;
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = perAddress_.find(peer);
  return found == perAddress_.end() || found->second < perAddressLimit_;
}

void ConnectionRegistry::Opened(ConnectionState* state, Clock::time_point now) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!state->trusted) ++perAddress_[state->peer];
  state->deadline = now + headerTimeout_;
  deadlines_.emplace(state->deadline, state);
  open_.insert(state);
}

void ConnectionRegistry::HeaderReceived(ConnectionState* state) {
  std::lock_guard<std::mutex> hold(lock_);
  // Entries are keyed on (deadline, state), so erasing needs the deadline stored in the state; a
  // pair already removed by CutExpired removes nothing.
  deadlines_.erase({state->deadline, state});
  state->inRequest = true;
}

void ConnectionRegistry::RequestEnded(ConnectionState* state, Clock::time_point now) {
  std::lock_guard<std::mutex> hold(lock_);
  deadlines_.erase({state->deadline, state});
  state->inRequest = false;
  ++state->requests;
  state->deadline = now + headerTimeout_;
  deadlines_.emplace(state->deadline, state);
}

void ConnectionRegistry::Closed(ConnectionState* state) {
  std::lock_guard<std::mutex> hold(lock_);
  deadlines_.erase({state->deadline, state});
  open_.erase(state);
  if (!state->trusted) {
    const auto found = perAddress_.find(state->peer);
    // Trusted peers were never counted, so only untrusted ones are taken off; the entry goes when
    // its count reaches 0.
    if (found != perAddress_.end() && --found->second == 0) perAddress_.erase(found);
  }
}

size_t ConnectionRegistry::CutExpired(Clock::time_point now) {
  std::lock_guard<std::mutex> hold(lock_);
  size_t cut = 0;
  while (!deadlines_.empty() && deadlines_.begin()->first < now) {
    ConnectionState* state = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    state->cutForDeadline = true;
    ::shutdown(state->socket, SHUT_RDWR);
    ++cut;
  }
  return cut;
}

size_t ConnectionRegistry::CutIdle() {
  std::lock_guard<std::mutex> hold(lock_);
  for (ConnectionState* state : open_) {
    if (state->inRequest || state->cutForStop) continue;
    state->cutForStop = true;
    ::shutdown(state->socket, SHUT_RDWR);
  }
  return open_.size();
}
