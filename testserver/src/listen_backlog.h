// The listening socket's queue of connections not yet accepted.
#pragma once

namespace zorv::testserver {

// Widens the accept queue of this process's socket listening on 127.0.0.1:`port` to the
// system's limit. cpp-httplib listens with a queue of 5: a client opening a few dozen
// connections at once then sees dropped handshakes (retried by TCP after a second) and
// resets. False when no such socket was found.
bool widen_listen_backlog(int port);

}  // namespace zorv::testserver
