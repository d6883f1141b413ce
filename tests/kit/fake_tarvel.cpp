/*
 * Runs an in-process HTTP and WebSocket server that plays a device: it answers an info request,
 * pairs, keeps a list of apps, takes uploads and streams logs. The routes are set up once in the
 * constructor, and every handler shares one State with the setters and getters a test calls.
 * State::mu guards that state, so a change made by a test shows in the next request that reads it.
 * An upload passes through one acceptance step, buffered or streamed, and may add an app that
 * later list reads reveal. A log connection copies its script at the start, then follows it to the
 * chosen ending.
 */
#include "kit/fake_tarvel.hpp"
#include "runtime/sync.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <system_error>

namespace corvelle::kit {

// Hands candidate addresses to `bind` until it returns true, and gives back the one that worked.
// `bind` must report a taken address as false; an exception from it ends the search.
std::string bind_own_loopback(const std::function<bool(const std::string& address)>& bind) {
  // Processes of a parallel test run start at different addresses, and within one process every fake
  // takes the next one; a taken address is skipped.
  static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7u};
  for (int tries = 0; tries < 4000; ++tries) {
    // 64516 is 254 * 254, so n / 254 picks x and n % 254 picks y. Process id 1000 starts at 7000:
    // 7000 / 254 is 27 and 7000 % 254 is 142, which gives 127.0.27.144. The last 254 values of n
    // wrap x back to 0.
    unsigned n = next.fetch_add(1) % 64516u;  // 127.0.x.y with y in 2..255 and x below 253
    std::string address = "127.0." + std::to_string(n / 254u % 253u) + "." + std::to_string(2u + n % 254u);
    if (bind(address)) return address;
  }
  // Reached after 4000 refusals, so a `bind` that fails for another reason than a taken address
  // ends here too, instead of looping for ever.
  throw std::runtime_error("no free loopback address for a fake server");
}

// Shared by the route handlers and the test's calls; take `mu` for any access once the routes
// exist. The mutex is not recursive, so helpers that take a State reference expect the caller to
// hold it already.
struct FakeTarvel::State {
  mutable std::mutex mu;
  FakeTarvelOptions options;
  std::optional<std::string> info_body;
  std::vector<std::string> apps;
  std::optional<std::string> apps_body;
  PairMode pair_mode = PairMode::approve;
  std::string pair_code = "246810";
  int pair_count = 0;
  std::vector<std::string> uploads;
  std::vector<UploadedFile> files;
  bool streaming = false;
  std::optional<std::string> listed_element;       // what an accepted upload adds to the list
  std::optional<std::size_t> listed_after;         // reads before it shows; none: never
  // One slot only: another accepted upload with a delayed listing overwrites an element still
  // counting down.
  std::optional<std::pair<std::string, std::size_t>> pending_listing;  // element, reads left
  std::deque<Reply> upload_replies;
  LogScript log_script;
  std::optional<net::WsClose> log_client_close;
  std::vector<std::shared_ptr<runtime::Channel<std::string>>> log_feeds;  // holding log connections
  int open_logs = 0;
  int max_open_logs = 0;
  mutable std::condition_variable logs_changed;
};

namespace {
// Counts a log connection as open for as long as its handler runs.
// Lines pushed from the test are kept from the moment the connection counts as open.
struct OpenLog {
  explicit OpenLog(FakeTarvel::State* st) : s(st), feed(std::make_shared<runtime::Channel<std::string>>()) {
    std::lock_guard lk(s->mu);
    s->max_open_logs = std::max(s->max_open_logs, ++s->open_logs);
    // The feed is registered under the same lock that raises the count, so once wait_open_logs
    // returns, push_log_line already reaches this connection.
    s->log_feeds.push_back(feed);
    s->logs_changed.notify_all();
  }
  ~OpenLog() {
    std::lock_guard lk(s->mu);
    --s->open_logs;
    // Removes this connection's own feed by pointer identity; other open connections keep theirs.
    std::erase(s->log_feeds, feed);
    s->logs_changed.notify_all();
  }
  FakeTarvel::State* s;
  std::shared_ptr<runtime::Channel<std::string>> feed;
};

// Value of the first `key=` parameter with %XX escapes decoded; a "+" stays a "+". For key
// "token", "a=1&token=x%2By" gives "x+y". Matching at the start of each part keeps "mytoken=1"
// from counting as "token". A key that is absent or has no "=" gives nullopt, while "token=" gives
// an empty string.
std::optional<std::string> raw_query_value(std::string const& query, std::string const& key) {
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t amp = query.find('&', at);
    std::string part = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    if (part.rfind(key + "=", 0) == 0) {
      std::string raw = part.substr(key.size() + 1), out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // An escape needs two characters after the "%": in "%41" the last index is 2 and it is
        // decoded, while a cut-off "%4" at the end is copied as it stands.
        if (raw[i] == '%' && i + 2 < raw.size() + 0 && i + 2 <= raw.size() - 1) {
          out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += raw[i];
        }
      }
      return out;
    }
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return std::nullopt;
}

Reply unauthorized() { return Reply::json(401, R"({"error":"unauthorized","message":"Pair again."})"); }
Reply no_such_app() { return Reply::json(404, R"({"error":"not_found","message":"No such app."})"); }

// Compares the whole header, including the exact "Bearer " prefix. Reads the token from the state,
// so the caller must hold `mu`.
bool authorised(FakeTarvel::State const& s, RecordedRequest const& r) {
  auto h = r.header("authorization");
  return h && *h == "Bearer " + s.options.token;
}

// The first of these keys that holds a string wins, so {"id":7,"appId":"a"} gives "a". Text that
// is not a JSON object, or has none of the keys, gives an empty id.
std::string element_id(std::string const& element) {
  boost::system::error_code ec;
  auto v = boost::json::parse(element, ec);
  if (ec || !v.is_object()) return {};
  for (auto k : {"id", "appId", "app_id", "packageName", "package"}) {
    if (auto const* x = v.as_object().if_contains(k); x && x->is_string()) return std::string(x->get_string());
  }
  return {};
}

// "v1/apps/{id}[/{action}]" -> id (decoded path) and action.
std::pair<std::string, std::string> split_app_path(std::string const& path) {
  // The path must start with the prefix, as the wildcard routes ensure. Splitting at the last
  // slash keeps slashes inside an id when an action follows: "/v1/apps/a/b/stop" gives "a/b" and
  // "stop".
  std::string rest = path.substr(std::string("/v1/apps/").size());
  auto slash = rest.rfind('/');
  if (slash == std::string::npos) return {rest, ""};
  return {rest.substr(0, slash), rest.substr(slash + 1)};
}

// Parses and serialises the element again, so its spacing may change; text that is not a JSON
// object comes back untouched.
std::string with_running(std::string const& element, bool running) {
  boost::system::error_code ec;
  auto v = boost::json::parse(element, ec);
  if (ec || !v.is_object()) return element;
  v.as_object()["running"] = running;
  return boost::json::serialize(v);
}

// An upload whose body was read: checks it, records it, answers it.
Reply accept_upload(FakeTarvel::State& s, RecordedRequest const& r, std::optional<UploadedFile> file,
                    std::optional<std::string> body) {
  // The caller holds `mu`. The token is judged only now, after the whole body was read, and a
  // rejected upload leaves no record and uses up no scripted reply.
  if (!authorised(s, r)) return unauthorized();
  if (!file || file->field_name != "file")
    return Reply::json(400, R"({"error":"bad_upload","message":"Send one part named file."})");
  // Only the buffered route passes the body, so a streamed upload appears in `files` but not in
  // `uploads`.
  if (body) s.uploads.push_back(std::move(*body));
  s.files.push_back(std::move(*file));
  Reply reply = Reply::json(200, R"({"ok":true})");
  // The upload is already recorded here, so it stays on record even if the scripted reply is a
  // failure.
  if (!s.upload_replies.empty()) {
    reply = std::move(s.upload_replies.front());
    s.upload_replies.pop_front();
  }
  // Only a 2xx reply lists the app. With listed_after 2, the next two authorised list reads lack
  // the element and the third shows it; with 0 the first read has it. The element stays set, so
  // each further successful upload lists it again.
  if (reply.status >= 200 && reply.status < 300 && s.listed_element && s.listed_after) {
    if (*s.listed_after == 0) s.apps.push_back(*s.listed_element);
    else s.pending_listing = std::make_pair(*s.listed_element, *s.listed_after);
  }
  return reply;
}

// Handles the body of one upload piece by piece. The digest belongs to this request alone and
// needs no lock; `mu` is taken only in finish, when the shared state is touched.
class UploadStream : public BodyStream {
 public:
  UploadStream(std::shared_ptr<FakeTarvel::State> s, std::string boundary) : s_(std::move(s)), digest_(boundary) {}
  void feed(std::string_view piece) override { digest_.feed(piece); }
  Reply finish(const RecordedRequest& r) override {
    auto file = digest_.finish();
    std::lock_guard lk(s_->mu);
    return accept_upload(*s_, r, std::move(file), std::nullopt);
  }

 private:
  std::shared_ptr<FakeTarvel::State> s_;
  MultipartDigest digest_;
};

}  // namespace

FakeTarvel::FakeTarvel(FakeTarvelOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  // Each call builds a whole new server. Since addresses differ, several fakes can use the same
  // fixed port at once.
  auto listen_on = [&](const std::string& address) {
    ServerOptions so;
    so.address = address;
    so.port = state_->options.port;
    server_ = std::make_unique<HttpServer>(so);
  };
  // With a host given there is no second try: a bind failure leaves the constructor as an
  // exception.
  if (state_->options.host) {
    listen_on(*state_->options.host);
  } else {
    bind_own_loopback([&](const std::string& address) {
      try {
        listen_on(address);
        return true;
      } catch (std::exception const&) {  // Asio's bind failure is a boost::system::system_error
        return false;
      }
    });
  }
  // Handlers capture this shared pointer by value, not `this`, so the state lives as long as any
  // handler does.
  auto s = state_;

  // Needs no token, so a client can read it before pairing.
  server_->route("GET", "/tarvel/info", [s](const RecordedRequest&) {
    std::lock_guard lk(s->mu);
    if (s->info_body) return Reply::json(200, *s->info_body);
    boost::json::object o;
    o["name"] = s->options.name;
    o["model"] = s->options.model;
    o["os"] = s->options.os;
    o["capabilities"] = boost::json::array{"apps", "logs", "pair"};
    return Reply::json(200, boost::json::serialize(o));
  });

  server_->route("GET", "/v1/apps", [s](const RecordedRequest& r) {
    std::lock_guard lk(s->mu);
    if (!authorised(*s, r)) return unauthorized();
    // The countdown runs before the canned body is considered, so reads answered from `apps_body`
    // count as well; unauthorised reads do not.
    if (s->pending_listing) {
      if (s->pending_listing->second == 0) {
        s->apps.push_back(s->pending_listing->first);
        s->pending_listing.reset();
      } else {
        --s->pending_listing->second;
      }
    }
    if (s->apps_body) return Reply::json(200, *s->apps_body);
    std::string body = R"({"apps":[)";
    // Elements are pasted in as text without a check, so a test can also serve a malformed entry.
    for (std::size_t i = 0; i < s->apps.size(); ++i) body += (i ? "," : "") + s->apps[i];
    return Reply::json(200, body + "]}");
  });

  server_->route("POST", "/v1/apps", [s](const RecordedRequest& r) {
    // Parsing a large body happens before the lock, so it does not hold up the test's calls.
    auto file = MultipartDigest::read(r.header("content-type").value_or(""), r.body);
    std::lock_guard lk(s->mu);
    return accept_upload(*s, r, std::move(file), r.body);
  });

  // The choice is made from the request head: null while streaming is off, otherwise a stream that
  // ends in the same acceptance step as the buffered route. The token is not looked at here.
  server_->stream_route("POST", "/v1/apps", [s](const RecordedRequest& head) -> std::unique_ptr<BodyStream> {
    {
      std::lock_guard lk(s->mu);
      if (!s->streaming) return nullptr;
    }
    auto boundary = multipart_boundary(head.header("content-type").value_or(""));
    return std::make_unique<UploadStream>(s, boundary.value_or(""));
  });

  server_->route("POST", "/v1/apps/*", [s](const RecordedRequest& r) {
    std::lock_guard lk(s->mu);
    if (!authorised(*s, r)) return unauthorized();
    auto [id, action] = split_app_path(r.path);
    if (action != "launch" && action != "stop") return Reply::json(404, R"({"error":"not_found"})");
    // Rewrites the first element with this id in place, so the next list read shows the new
    // `running` value.
    for (auto& e : s->apps) {
      if (element_id(e) == id) {
        e = with_running(e, action == "launch");
        return Reply::json(200, R"({"ok":true})");
      }
    }
    return no_such_app();
  });

  server_->route("DELETE", "/v1/apps/*", [s](const RecordedRequest& r) {
    std::lock_guard lk(s->mu);
    if (!authorised(*s, r)) return unauthorized();
    auto [id, action] = split_app_path(r.path);
    // A DELETE must name the app alone; anything after a further slash is answered 404 before the
    // list is searched.
    if (!action.empty()) return Reply::json(404, R"({"error":"not_found"})");
    for (auto it = s->apps.begin(); it != s->apps.end(); ++it) {
      if (element_id(*it) == id) {
        // Erasing invalidates the iterator, which is harmless because the handler returns at once.
        // A duplicate with the same id stays listed.
        s->apps.erase(it);
        Reply done;
        done.status = 204;
        return done;
      }
    }
    return no_such_app();
  });

  server_->route("POST", "/v1/pair/request", [s](const RecordedRequest&) {
    std::lock_guard lk(s->mu);
    switch (s->pair_mode) {
      case PairMode::approve: {
        boost::json::object o;
        o["token"] = s->options.token;
        // Both pairing routes raise the same counter: one approval here and then one by code get
        // ids 1 and 2. The token is the same for each pairing.
        o["id"] = ++s->pair_count;
        return Reply::json(200, boost::json::serialize(o));
      }
      case PairMode::refuse: return Reply::json(403, R"({"error":"declined","message":"The owner declined."})");
      case PairMode::hold: {
        Reply r = Reply::json(200, "{}");
        // The wait travels with the reply; sleeping here would keep `mu` locked and block the
        // test's calls for ten minutes.
        r.delay_before_headers = std::chrono::minutes(10);
        return r;
      }
      case PairMode::not_pairing:
        return Reply::json(409, R"({"error":"not_pairing","message":"Pairing is switched off."})");
    }
    return Reply::json(500, "{}");
  });

  server_->route("POST", "/v1/pair", [s](const RecordedRequest& r) {
    std::lock_guard lk(s->mu);
    // Only not_pairing matters to this route; in the other modes the code alone decides.
    if (s->pair_mode == PairMode::not_pairing) {
      return Reply::json(409, R"({"error":"not_pairing","message":"Pairing is switched off."})");
    }
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    auto const* code = (!ec && v.is_object()) ? v.as_object().if_contains("code") : nullptr;
    // The code must be a JSON string: {"code":"246810"} matches the default, the number 246810
    // does not.
    if (!code || !code->is_string() || code->get_string() != s->pair_code) {
      return Reply::json(403, R"({"error":"bad_code","message":"That code is not the one shown."})");
    }
    boost::json::object o;
    o["token"] = s->options.token;
    o["id"] = ++s->pair_count;
    return Reply::json(200, boost::json::serialize(o));
  });

  // The captured `s` lives in the handler object, not in the coroutine frame, so the handler must
  // outlive every session it runs.
  server_->upgrade_route("/v1/logs", [s](WsSession& session) -> runtime::Task<void> {
    LogScript script;
    std::string token;
    {
      // Copies what the session needs and unlocks before the first co_await; a suspended coroutine
      // holding `mu` would block the other handlers and the test. Later script changes reach only
      // new connections.
      std::lock_guard lk(s->mu);
      script = s->log_script;
      token = s->options.token;
    }
    auto const& req = session.request();
    if (raw_query_value(req.query, "token") != token) {
      co_await session.refuse(401, std::string(R"({"error":"unauthorized","message":"Pair again."})"));
      co_return;
    }
    if (script.refuse_status) {
      co_await session.refuse(*script.refuse_status, script.refuse_body);
      co_return;
    }
    if (!co_await session.accept()) co_return;
    // Placed after the refusals and the handshake, so refused connections never count as open. Its
    // destructor lowers the count on every way out, exceptions included.
    OpenLog counted(s.get());
    // One pause before the first line, not one between lines; the connection already counts as
    // open meanwhile.
    if (script.line_delay.count() > 0) co_await runtime::sleep(script.line_delay);
    for (auto& line : script.lines) co_await session.send_text(line);
    for (auto& line : script.binary_lines) co_await session.send_binary(line);
    switch (script.end) {
      case LogScript::End::close:
        if (script.close_code == 0) {
          co_await session.close(0);
        } else {
          co_await session.close(script.close_code, script.close_reason);
        }
        break;
      case LogScript::End::drop: session.drop(); break;
      case LogScript::End::oversized:
        // One text message of 300000 characters, after which the loop reads on until the client's
        // side ends.
        co_await session.send_text(std::string(300000, 'x'));
        while (co_await session.receive()) {
        }
        break;
      case LogScript::End::silent: co_await session.hold(); break;
      case LogScript::End::close_then_hold: {
        // Written by hand: the session's own close would answer the client's close and end the connection.
        std::string frame = "\x88";
        std::string payload;
        if (script.close_code != 0) {
          // A close frame carries its code high byte first: 1000 is 0x03E8, sent as 03 E8. A
          // control frame may hold 125 bytes at most, which leaves 123 for the reason and lets the
          // length fit in one byte. Code 0 sends an empty payload, the frame 88 00.
          payload += static_cast<char>(script.close_code >> 8);
          payload += static_cast<char>(script.close_code & 0xff);
          payload += script.close_reason.substr(0, 123);
        }
        frame += static_cast<char>(payload.size());
        frame += payload;
        if (co_await session.send_raw(std::move(frame))) co_await session.hold();
        break;
      }
      case LogScript::End::hold: {
        // Waits for the client's close frame (answered by the session) or its going away, sending the lines
        // the test pushes meanwhile.
        auto feed = counted.feed;
        // `drain` ends when the client closes or goes away; `pushed` waits on the feed. Lines
        // pushed during the delay or the scripted lines are queued there and go out now; the other
        // endings never read the feed.
        auto drain = [&]() -> runtime::Task<void> {
          while (co_await session.receive()) {
          }
        };
        auto pushed = [&]() -> runtime::Task<void> {
          for (;;) {
            auto line = co_await feed->receive();
            if (!line) co_return;
            co_await session.send_text(std::move(*line));
          }
        };
        using namespace boost::asio::experimental::awaitable_operators;
        // The first to finish cancels the other, and both have ended before this resumes, so the
        // local lambdas and `feed` stay valid throughout.
        co_await (drain() || pushed());
        // The block's end releases this lock before `counted` is destroyed, which locks `mu`
        // itself. The close is stored before the count drops, so a test that sees the count fall
        // can already read it.
        std::lock_guard lk(s->mu);
        s->log_client_close = session.client_close();
        break;
      }
    }
  });
}

FakeTarvel::~FakeTarvel() = default;

// Asked of the server because a picked loopback address is not written back to the options.
const std::string& FakeTarvel::host() const { return server_->address(); }
std::uint16_t FakeTarvel::port() const { return server_->port(); }
std::string FakeTarvel::address() const { return host() + ":" + std::to_string(port()); }

std::string FakeTarvel::token() const {
  std::lock_guard lk(state_->mu);
  return state_->options.token;
}

void FakeTarvel::set_info_body(std::string body) {
  std::lock_guard lk(state_->mu);
  state_->info_body = std::move(body);
}

// The element needs a string under one of the keys element_id reads, or launch, stop and DELETE
// cannot find it.
void FakeTarvel::add_app(std::string element_json) {
  std::lock_guard lk(state_->mu);
  state_->apps.push_back(std::move(element_json));
}

// Replaces the list reply only; uploads, launches and deletions still work on the hidden list.
void FakeTarvel::set_apps_body(std::string body) {
  std::lock_guard lk(state_->mu);
  state_->apps_body = std::move(body);
}

// Requests with the earlier token get 401 from now on, but a log connection already past its check
// stays open.
void FakeTarvel::set_token(std::string token) {
  std::lock_guard lk(state_->mu);
  state_->options.token = std::move(token);
}

void FakeTarvel::set_pair_mode(PairMode mode) {
  std::lock_guard lk(state_->mu);
  state_->pair_mode = mode;
}

void FakeTarvel::set_pair_code(std::string code) {
  std::lock_guard lk(state_->mu);
  state_->pair_code = std::move(code);
}

// The reply is captured once and copied for each request, with no token check and no effect on the
// state.
void FakeTarvel::answer(std::string method, std::string path, Reply reply) {
  server_->route(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void FakeTarvel::script_logs(LogScript script) {
  std::lock_guard lk(state_->mu);
  state_->log_script = std::move(script);
}

// Goes to the connections open at this moment; with none open the line is dropped, not kept for a
// later one.
void FakeTarvel::push_log_line(std::string line) {
  std::lock_guard lk(state_->mu);
  for (auto& feed : state_->log_feeds) feed->send(line);
}

int FakeTarvel::open_logs() const {
  std::lock_guard lk(state_->mu);
  return state_->open_logs;
}

// A high-water mark that is never lowered, so it shows whether connections overlapped even after
// they ended.
int FakeTarvel::max_open_logs() const {
  std::lock_guard lk(state_->mu);
  return state_->max_open_logs;
}

// Releases `mu` while waiting, so connections can register. Returns true at once if enough are
// open and false on a time-out; it cannot wait for the count to fall.
bool FakeTarvel::wait_open_logs(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->logs_changed.wait_for(lk, timeout, [&] { return state_->open_logs >= n; });
}

// Set only by connections scripted to end with `hold`; the latest to finish overwrites the earlier
// value.
std::optional<net::WsClose> FakeTarvel::log_client_close() const {
  std::lock_guard lk(state_->mu);
  return state_->log_client_close;
}

std::vector<std::string> FakeTarvel::uploads() const {
  std::lock_guard lk(state_->mu);
  return state_->uploads;
}

std::vector<UploadedFile> FakeTarvel::uploaded_files() const {
  std::lock_guard lk(state_->mu);
  return state_->files;
}

void FakeTarvel::set_streaming_uploads(bool on) {
  std::lock_guard lk(state_->mu);
  state_->streaming = on;
}

// Affects uploads accepted from now on; an element already counting down keeps its count. Without
// `after_reads` the element is never listed.
void FakeTarvel::list_after_upload(std::string element_json, std::optional<std::size_t> after_reads) {
  std::lock_guard lk(state_->mu);
  state_->listed_element = std::move(element_json);
  state_->listed_after = after_reads;
}

// Replies queue up and are used one per well-formed, authorised upload; once the queue is empty
// the plain 200 returns.
void FakeTarvel::script_upload(Reply reply) {
  std::lock_guard lk(state_->mu);
  state_->upload_replies.push_back(std::move(reply));
}

// The server keeps this log itself, so `mu` is not needed.
std::vector<RecordedRequest> FakeTarvel::requests() const { return server_->requests(); }
HttpServer& FakeTarvel::http() { return *server_; }

}  // namespace corvelle::kit
