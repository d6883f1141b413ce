/*
 * Decides what the fake server does with each request, apart from the socket work: it finds the
 * matching upgrade, body stream or handler, logs the request and produces the reply. Tests add
 * routes and read the log from their own threads while the server's thread looks routes up, so
 * both sides lock State::mu, and `changed` wakes waiters when the log grows. Handlers and
 * factories are copied out under the lock and called after its release, so they may call the
 * server's locking methods themselves.
 */
#include "kit/http_server_state.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <exception>

namespace corvelle::kit {

namespace {
bool iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first because this form of std::equal would otherwise read past a shorter
  // b. The casts keep bytes from 0x80 up from reaching std::tolower as negative values, which is
  // undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// One MiB from an xorshift generator, built on first use. The fixed seed makes the bytes the same
// in every run, and it must not be zero, since xorshift never leaves zero.
const std::string& pattern_block() {
  static const std::string block = [] {
    std::string b(1u << 20, '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto& c : b) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x >> 24);
    }
    return b;
  }();
  return block;
}

bool matches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*')
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == path;
}
}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::query_value(std::string_view key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return std::nullopt;
}

Reply Reply::text(unsigned status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

Reply Reply::json(unsigned status, std::string body) { return text(status, std::move(body), "application/json"); }

Reply Reply::generated(std::uint64_t size, std::string content_type) {
  Reply r;
  r.generated_size = size;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

std::string generated_bytes(std::uint64_t offset, std::size_t n) {
  const auto& block = pattern_block();
  std::string out;
  out.reserve(n);
  // Each pass copies up to the end of the block, then wraps. For offset 1048570 and n = 10, the
  // first pass takes 6 bytes from the block's end and the second takes 4 from its start.
  while (out.size() < n) {
    std::size_t at = static_cast<std::size_t>((offset + out.size()) % block.size());
    std::size_t take = std::min(n - out.size(), block.size() - at);
    out.append(block, at, take);
  }
  return out;
}

// The generated pattern, twice, so that any slice of up to 1 MiB is contiguous.
const char* generated_slice(std::uint64_t offset) {
  static const std::string doubled = pattern_block() + pattern_block();
  return doubled.data() + offset % pattern_block().size();
}

std::size_t HttpServer::State::count_connection() {
  std::lock_guard lk(mu);
  ++open_connections;
  return ++connections;
}

void HttpServer::State::connection_closed() {
  {
    std::lock_guard lk(mu);
    --open_connections;
  }
  changed.notify_all();
}

namespace {
// Turns "/a%20b?x=1&y" into path "/a b" and query x="1", y="". A target that is not in origin form
// becomes the path unchanged, with no query. Parameters are appended, so decoding the same request
// twice would list them twice.
void decode(RecordedRequest& request) {
  if (auto u = boost::urls::parse_origin_form(request.target)) {
    request.path = u->path();
    for (auto p : u->params()) request.query.emplace_back(p.key, p.has_value ? p.value : std::string());
  } else {
    request.path = request.target;
  }
}
}  // namespace

// Without a match nothing is logged and no index is used up, so the request can still go through
// handle(), which logs it itself.
std::optional<HttpServer::State::Upgrade> HttpServer::State::upgrade(RecordedRequest request) {
  decode(request);
  std::optional<Upgrade> out;
  {
    std::lock_guard lk(mu);
    for (auto it = upgrade_routes.rbegin(); it != upgrade_routes.rend(); ++it) {
      if (matches(it->path, request.path)) {
        out = Upgrade{it->handler, upgrades++};
        break;
      }
    }
    if (!out) return out;
    log.push_back(std::move(request));
  }
  changed.notify_all();
  return out;
}

// The reply is stored before wake is called, so a reply sent while no wake is set simply stays in
// impl. wake runs after the unlock, so it can take the same mutex without deadlock.
void LaterReply::send(Reply reply) const {
  if (!impl) return;
  std::function<void()> wake;
  {
    std::lock_guard lk(impl->mu);
    if (impl->reply) return;
    impl->reply = std::move(reply);
    wake = std::move(impl->wake);
  }
  if (wake) wake();
}

// Returns either a finished Reply with a null impl, or a placeholder Reply with the impl that the
// later one will arrive in.
HttpServer::State::Answer HttpServer::State::handle(RecordedRequest request) {
  decode(request);
  Handler handler;
  LaterHandler later;
  {
    std::lock_guard lk(mu);
    // Searching from the back is what makes later routes win over earlier ones.
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if (it->method == request.method && matches(it->path, request.path)) {
        handler = it->handler;
        later = it->later;
        break;
      }
    }
    if (!handler && !later) handler = fallback_handler;
    // Logged before the handler runs, so a test waiting for the request sees it even while the
    // handler is still busy or when it throws.
    log.push_back(request);
  }
  changed.notify_all();
  try {
    if (later) {
      LaterReply reply{std::make_shared<LaterReply::Impl>()};
      later(request, reply);
      return {Reply{}, reply.impl};
    }
    if (!handler) return {Reply::text(404, "not found"), nullptr};
    return {handler(request), nullptr};
  } catch (const std::exception& e) {
    return {Reply::text(500, std::string("handler failed: ") + e.what()), nullptr};
  }
}

// Works on a decoded copy and does not log: if every factory declines, the request goes on to the
// ordinary routes and is logged there. Factories are tried newest first until one returns a
// stream.
std::unique_ptr<BodyStream> HttpServer::State::stream_for(RecordedRequest const& head) {
  RecordedRequest request = head;
  decode(request);
  std::vector<BodyStreamFactory> factories;
  {
    std::lock_guard lk(mu);
    for (auto it = stream_routes.rbegin(); it != stream_routes.rend(); ++it)
      if (it->method == request.method && matches(it->path, request.path)) factories.push_back(it->factory);
  }
  for (auto& f : factories)
    if (auto stream = f(request)) return stream;
  return nullptr;
}

// Streamed requests enter the log here, once their body has been fed. As in handle(), a
// std::exception becomes a 500 reply carrying its message.
Reply HttpServer::State::finish_stream(RecordedRequest request, BodyStream& stream) {
  decode(request);
  {
    std::lock_guard lk(mu);
    log.push_back(request);
  }
  changed.notify_all();
  try {
    return stream.finish(request);
  } catch (const std::exception& e) {
    return Reply::text(500, std::string("handler failed: ") + e.what());
  }
}

void HttpServer::stream_route(std::string method, std::string path, BodyStreamFactory factory) {
  std::lock_guard lk(state_->mu);
  state_->stream_routes.push_back({std::move(method), std::move(path), std::move(factory)});
}

void HttpServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lk(state_->mu);
  // Exactly one of the two handler slots is filled, here and in route_later(); handle() tells the
  // kinds apart by which is set.
  state_->routes.push_back({std::move(method), std::move(path), std::move(handler), nullptr});
}

void HttpServer::route_later(std::string method, std::string path, LaterHandler handler) {
  std::lock_guard lk(state_->mu);
  state_->routes.push_back({std::move(method), std::move(path), nullptr, std::move(handler)});
}

void HttpServer::fallback(Handler handler) {
  std::lock_guard lk(state_->mu);
  state_->fallback_handler = std::move(handler);
}

void HttpServer::upgrade_route(std::string path, WsHandler handler) {
  std::lock_guard lk(state_->mu);
  state_->upgrade_routes.push_back({std::move(path), std::move(handler)});
}

// Address and port need no lock: the constructor sets them before it starts the server's thread,
// and nothing here changes them afterwards.
const std::string& HttpServer::address() const { return state_->options.address; }
std::uint16_t HttpServer::port() const { return state_->port; }

std::string HttpServer::url(std::string_view path) const {
  std::string out = state_->options.tls ? "https://" : "http://";
  out += state_->options.address + ":" + std::to_string(state_->port);
  if (path.empty() || path.front() != '/') out += '/';
  out += path;
  return out;
}

// Returns a copy, so the caller can inspect it while new requests keep arriving.
std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lk(state_->mu);
  return state_->log;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lk(state_->mu);
  return state_->log.size();
}

// Counts what is in the log now, so clear_log() starts the count again. Returns at once when n
// entries are already there.
bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->changed.wait_for(lk, timeout, [&] { return state_->log.size() >= n; });
}

void HttpServer::clear_log() {
  std::lock_guard lk(state_->mu);
  state_->log.clear();
}

std::size_t HttpServer::connections() const {
  std::lock_guard lk(state_->mu);
  return state_->connections;
}

std::size_t HttpServer::open_connections() const {
  std::lock_guard lk(state_->mu);
  return state_->open_connections;
}

}  // namespace corvelle::kit
