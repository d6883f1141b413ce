#pragma once
// The fake HTTP server's shared state (routes and request log), used by its I/O translation units.
#include "kit/http_server.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace corvelle::kit {

struct LaterReply::Impl {
  std::mutex mu;
  std::optional<Reply> reply;
  std::function<void()> wake;  // set by the waiting connection
};

struct HttpServer::State {
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
    LaterHandler later;
  };
  // What a request gets: a reply now, or one that comes later.
  struct Answer {
    Reply reply;
    std::shared_ptr<LaterReply::Impl> later;
  };

  struct StreamRoute {
    std::string method;
    std::string path;
    BodyStreamFactory factory;
  };

  struct UpgradeRoute {
    std::string path;
    WsHandler handler;
  };
  struct Upgrade {
    WsHandler handler;
    std::size_t index;  // the session's, counting the upgrades handed over
  };

  ServerOptions options;
  std::uint16_t port = 0;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<Route> routes;
  std::vector<StreamRoute> stream_routes;
  Handler fallback_handler;
  std::vector<UpgradeRoute> upgrade_routes;
  std::size_t upgrades = 0;
  std::vector<RecordedRequest> log;
  std::size_t connections = 0;
  std::size_t open_connections = 0;

  std::size_t count_connection();
  // Called once a connection's session has ended and its socket is closed.
  void connection_closed();
  // Decodes the request's path and query, logs it and asks its route for the reply.
  Answer handle(RecordedRequest request);
  // The body stream for a request whose header arrived, when a stream route takes it.
  std::unique_ptr<BodyStream> stream_for(RecordedRequest const& head);
  // Logs a streamed request (its body empty) and asks its stream for the reply.
  Reply finish_stream(RecordedRequest request, BodyStream& stream);
  // For a WebSocket upgrade request: when an upgrade route takes it, logs it and returns its handler;
  // otherwise nothing, and the request goes to handle().
  std::optional<Upgrade> upgrade(RecordedRequest request);
};

}  // namespace corvelle::kit
