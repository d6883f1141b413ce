#pragma once
// The fake HTTP server's shared state (routes and request log), used by its I/O translation units.
#include "kit/http_server.hpp"

#include <condition_variable>
#include <mutex>

namespace corvelle::kit {

struct HttpServer::State {
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };

  ServerOptions options;
  std::uint16_t port = 0;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<Route> routes;
  Handler fallback_handler;
  std::vector<RecordedRequest> log;
  std::size_t connections = 0;

  std::size_t count_connection();
  // Decodes the request's path and query, logs it and asks its route for the reply.
  Reply handle(RecordedRequest request);
};

}  // namespace corvelle::kit
