#pragma once
// One connection of the server: reads requests with Beast's parser, runs
// the handler for each and writes the answers, until the client leaves, the
// connection cannot carry another request, or the server stops.

#include <chrono>
#include <string>

#include "pkg/core/context.h"
#include "pkg/platform/http.h"
#include "pkg/platform/internal/client_watcher.h"

namespace platform::http::internal {

// What a connection needs from its server; outlives every connection.
struct ConnEnv {
  const Handler* handler = nullptr;
  const ServerOptions* opts = nullptr;
  int stopFd = -1;           // readable once the server starts to stop
  core::Context base;        // ends at the hard stop; parent of each request's ctx
  core::Context shutdown;    // ends when the server starts to stop
  ClientWatcher* watcher = nullptr;
};

// ServeConn serves the non-blocking socket fd on the calling thread and
// returns when the connection is done with. It does not close fd.
void ServeConn(const ConnEnv& env, int fd, const std::string& remoteAddr, std::chrono::steady_clock::time_point accepted);

}  // namespace platform::http::internal
