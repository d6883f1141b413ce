/*
 * Answers the cloud API over TLS from in-memory state, so that a test can sign in, create and
 * claim jobs and download builds without a real backend. Each request first meets the scripts a
 * test has registered; if none matches, State::answer splits the path, parses the body and hands
 * over to the sign-in routes or, with a valid bearer token, to the account routes. The tables
 * behind those routes are shared by the server's handlers and the test's setters and getters,
 * under one mutex. The State methods do not lock it themselves, so their callers must hold it. The
 * make_cloud functions build a real client that talks to this service.
 */
#include "kit/fake_service.hpp"
#include "kit/pusher_sign.hpp"

#include "kit/multipart_digest.hpp"
#include "kit/test_ca.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstdio>
#include <random>

namespace corvelle::kit {

namespace bj = boost::json;

namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool path_matches(std::string_view pattern, std::string_view path) {
  if (!pattern.empty() && pattern.back() == '*') return path.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
  return pattern == path;
}

// Returns -1 for a character that is not a hex digit, which segments() uses to leave a broken
// escape as it stands.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The raw path split at "/" with each segment percent-decoded, so an encoded "/" stays inside its segment.
std::vector<std::string> segments(std::string_view target) {
  // The query is cut off first, so a '/' in it does not add segments. "/v1/a%2Fb?x=1" becomes "v1"
  // and "a/b".
  target = target.substr(0, target.find('?'));
  std::vector<std::string> out;
  std::size_t start = 0;
  if (!target.empty() && target.front() == '/') start = 1;
  // The bound is <= so that a trailing slash yields a last, empty segment: "/v1/me/" gives three
  // segments, and routes that compare the count do not match it.
  while (start <= target.size()) {
    auto end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    std::string seg;
    for (std::size_t i = start; i < end; ++i) {
      // Both digits must lie within this segment; otherwise the '%' is copied literally, as in
      // "50%".
      if (target[i] == '%' && i + 2 < end && hex_digit(target[i + 1]) >= 0 &&
          hex_digit(target[i + 2]) >= 0) {
        seg += static_cast<char>(hex_digit(target[i + 1]) * 16 + hex_digit(target[i + 2]));
        i += 2;
      } else {
        seg += target[i];
      }
    }
    out.push_back(std::move(seg));
    start = end + 1;
  }
  return out;
}

Reply json_reply(unsigned status, bj::value const& v) { return Reply::json(status, bj::serialize(v)); }

Reply empty_reply(unsigned status = 204) {
  Reply r;
  r.status = status;
  return r;
}

// A missing member and one of another type both give the fallback, so handlers need no type checks
// of their own.
std::string text_of(bj::object const& o, std::string_view key, std::string fallback = {}) {
  auto it = o.find(key);
  if (it != o.end() && it->value().is_string()) return std::string(it->value().as_string());
  return fallback;
}

// The statuses that the job list keeps when it is asked with active=1; "cancelled" and unknown
// ones drop out.
bool is_active(std::string_view status) {
  return status == "queued" || status == "claimed" || status == "downloading" || status == "installing";
}

}  // namespace

struct FakeService::State {
  // One registered answer. `left` counts down with each use, and the entry is removed when it
  // reaches 0.
  struct Script {
    std::string method;
    std::string path;
    Handler handler;
    std::size_t left;  // 0: for good
  };
  // What a token stands for. Access and refresh tokens of one sign-in carry the same session_id,
  // which lets a logout find the access tokens that belong to a refresh token.
  struct Token {
    std::string user_id;
    std::string session_id;
    std::int64_t expires_at;
  };
  // `job` is the record that clients see and patch. `claim` holds the members a test wants in the
  // claim reply; those it leaves out are filled in when the job is claimed.
  struct Job {
    bj::object job;
    bj::object claim;
  };

  // `access` and `refresh` are keyed by the token text. `issued` counts token pairs, while
  // `counter` feeds secrets, session ids and job ids alike, so job ids grow but need not be
  // consecutive.
  FakeServiceOptions options;
  mutable std::mutex mu;
  std::vector<Script> scripts;
  std::map<std::string, Token> access;
  std::map<std::string, Token> refresh;
  std::size_t issued = 0;
  std::size_t counter = 0;
  std::vector<std::string> secrets;  // every token and device code handed out
  std::mt19937_64 random{std::random_device{}()};

  // A secret no other text contains by chance, so that a search of the logs for it finds only a leak.
  std::string secret(std::string_view prefix) {
    // 16 hex digits and the terminating null. The counter in front keeps two secrets distinct even
    // if the random parts were equal.
    char tail[17];
    std::snprintf(tail, sizeof tail, "%016llx", static_cast<unsigned long long>(random()));
    std::string s = std::string(prefix) + std::to_string(++counter) + "-" + tail;
    secrets.push_back(s);
    return s;
  }

  // Taken by the next device/start alone; starts after it get an empty queue, which means approval
  // at the first poll.
  std::optional<std::vector<DeviceAnswer>> next_device_plan;
  // The answers still to come for each live device code. A code missing here is unknown or used
  // up.
  std::map<std::string, std::deque<DeviceAnswer>> devices;
  std::deque<std::string> user_codes;               // for the next starts
  std::map<std::string, std::string> device_users;  // device code -> user code
  std::set<std::string> released;                   // user codes whose held polls approve

  // Keeps the order of creation for listings, since the map sorts by id. Each id in it must also
  // be in `jobs`, because the listing looks it up with at(), which throws on a missing key.
  std::vector<std::string> job_order;
  std::map<std::string, Job> jobs;
  bj::value library = bj::object{{"teams", bj::array{}}};
  std::map<std::string, bj::value> tarvel_libraries;
  bj::array rings;
  std::optional<std::pair<std::string, std::string>> realtime_signing;  // key, secret
  std::map<std::string, std::pair<bj::object, bj::array>> tarvels;
  std::map<std::string, std::string> builds;
  std::map<std::string, std::uint64_t> generated_builds;
  std::string desktop_id = "01HDESKTOP0000000000000000";

  // Pads the counter to 20 digits, so ids sort as text in the order they were made: 7 becomes
  // nineteen zeros and a 7 after the prefix.
  std::string next_id(std::string_view prefix) {
    std::string n = std::to_string(++counter);
    return std::string(prefix) + std::string(n.size() < 20 ? 20 - n.size() : 0, '0') + n;
  }

  // Makes a token pair and registers both tokens. An empty session_id starts a new session; a
  // refresh passes the old one so that the session goes on. The expiry times are fixed here, so a
  // later change of the lifetimes does not touch tokens already issued.
  cloud::TokenPair issue(std::string user_id, std::string session_id) {
    ++issued;
    cloud::TokenPair pair;
    auto now = now_ms();
    pair.access_token = secret("at-");
    pair.access_token_expires_at = now + options.access_ttl_ms;
    pair.refresh_token = secret("rt-");
    pair.refresh_token_expires_at = now + options.refresh_ttl_ms;
    pair.session_id = session_id.empty() ? "se-" + std::to_string(++counter) : session_id;
    pair.user.id = std::move(user_id);
    access[pair.access_token] = {pair.user.id, pair.session_id, pair.access_token_expires_at};
    refresh[pair.refresh_token] = {pair.user.id, pair.session_id, pair.refresh_token_expires_at};
    return pair;
  }

  static Reply pair_reply(cloud::TokenPair const& p) {
    bj::object o{{"accessToken", p.access_token},
                 {"accessTokenExpiresAt", p.access_token_expires_at},
                 {"refreshToken", p.refresh_token},
                 {"refreshTokenExpiresAt", p.refresh_token_expires_at},
                 {"sessionId", p.session_id},
                 {"user", bj::object{{"id", p.user.id}}}};
    return json_reply(200, o);
  }

  // The scheme is compared exactly, with its capital B and one space, and substr(7) skips those
  // seven characters. A token is no longer valid in the very millisecond it expires.
  bool authorised(RecordedRequest const& r) const {
    auto h = r.header("authorization");
    if (!h || h->rfind("Bearer ", 0) != 0) return false;
    auto it = access.find(h->substr(7));
    return it != access.end() && now_ms() < it->second.expires_at;
  }

  Reply answer(RecordedRequest const& r);
  Reply answer_auth(RecordedRequest const& r, std::vector<std::string> const& seg, bj::object const& body);
  Reply answer_account(RecordedRequest const& r, std::vector<std::string> const& seg, bj::object const& body);
};

Reply FakeService::error(unsigned status, std::string code, std::string message) {
  bj::object o{{"error", bj::object{{"code", code}, {"message", message}}}};
  return json_reply(status, o);
}

Reply FakeService::html(unsigned status, std::string body) { return Reply::text(status, std::move(body), "text/html"); }

// The caller must hold `mu`. The body is parsed before the token is checked, so a malformed body
// gets 400 even without a sign-in. An empty body counts as an empty object.
Reply FakeService::State::answer(RecordedRequest const& r) {
  auto seg = segments(r.target);
  bj::object body;
  if (!r.body.empty()) {
    boost::system::error_code ec;
    auto v = bj::parse(r.body, ec);
    if (ec || !v.is_object()) return error(400, "bad_request", "The body is not a JSON object.");
    body = std::move(v.as_object());
  }
  // The auth routes come before the bearer check because a client signing in or refreshing has no
  // valid access token yet.
  if (seg.size() >= 2 && seg[0] == "v1" && seg[1] == "auth") return answer_auth(r, seg, body);
  if (!authorised(r)) return error(401, "unauthorized", "Sign in again.");
  return answer_account(r, seg, body);
}

Reply FakeService::State::answer_auth(RecordedRequest const& r, std::vector<std::string> const& seg,
                                      bj::object const& body) {
  auto const& m = r.method;
  // "/v1/auth/refresh" gives "refresh" and "/v1/auth/device/start" gives "device/start". Other
  // lengths give an empty string, which falls through to the 404.
  std::string what = seg.size() == 3 ? seg[2] : seg.size() == 4 ? seg[2] + "/" + seg[3] : "";
  if (m == "POST" && what == "device/start") {
    auto code = secret("dev-");
    std::deque<DeviceAnswer> answers;
    if (next_device_plan) {
      answers.assign(next_device_plan->begin(), next_device_plan->end());
      next_device_plan.reset();
    }
    devices[code] = std::move(answers);
    // Used when no codes have been queued. Starts that share this code also share its release,
    // since releases are recorded by user code.
    std::string user_code = "WDJB-MJHT";
    if (!user_codes.empty()) {
      user_code = user_codes.front();
      user_codes.pop_front();
    }
    device_users[code] = user_code;
    bj::object o{{"deviceCode", code},
                 {"userCode", user_code},
                 {"verificationUri", "https://corvelle.invalid/device"},
                 {"verificationUriComplete", "https://corvelle.invalid/device?code=" + user_code},
                 {"expiresIn", options.device_expires_in},
                 {"interval", options.device_interval}};
    return json_reply(200, o);
  }
  // Each poll uses up one planned answer, and an empty queue approves. With {pending, approve} the
  // first poll gets authorization_pending, the second a token pair, and a third invalid_grant
  // because the code is gone.
  if (m == "POST" && what == "device/poll") {
    auto it = devices.find(text_of(body, "deviceCode"));
    if (it == devices.end()) return error(400, "invalid_grant", "That device code is not known.");
    DeviceAnswer a = DeviceAnswer::approve;
    if (!it->second.empty()) {
      a = it->second.front();
      // A hold stays at the front of the queue: each poll reads pending until release_approval
      // names the user code, and the next one is approved.
      if (a == DeviceAnswer::hold) {
        a = released.count(device_users[it->first]) ? DeviceAnswer::approve : DeviceAnswer::pending;
      } else {
        it->second.pop_front();
      }
    }
    switch (a) {
      case DeviceAnswer::pending: return error(400, "authorization_pending", "Waiting for approval.");
      case DeviceAnswer::slow_down: return error(400, "slow_down", "Poll less often.");
      // A final refusal also forgets the code, so polling on gets invalid_grant. `it` must not be
      // used after the erase.
      case DeviceAnswer::denied: devices.erase(it); return error(400, "access_denied", "The request was declined.");
      case DeviceAnswer::expired: devices.erase(it); return error(400, "expired_token", "The code has expired.");
      case DeviceAnswer::approve:
      // A hold has already been turned into approve or pending above; the label only completes the
      // switch.
      case DeviceAnswer::hold: break;
    }
    devices.erase(it);
    return pair_reply(issue(options.user_id, {}));
  }
  if (m == "POST" && what == "refresh") {
    auto token = text_of(body, "refreshToken");
    auto it = refresh.find(token);
    if (it == refresh.end() || now_ms() >= it->second.expires_at)
      return error(401, "invalid_grant", "The session has ended.");
    // Copied because the erase below invalidates `it`, and the new pair needs the user and
    // session.
    auto old = it->second;
    // With rotation each refresh token works once, and a second use gets 401. Without it the old
    // token stays valid until its own expiry.
    if (options.rotate_refresh) refresh.erase(it);
    return pair_reply(issue(old.user_id, old.session_id));
  }
  // Ends the access tokens of the whole session, not just the latest one. An unknown refresh token
  // also gets 204, so logging out twice succeeds.
  if (m == "POST" && what == "logout") {
    auto it = refresh.find(text_of(body, "refreshToken"));
    if (it != refresh.end()) {
      auto session = it->second.session_id;
      refresh.erase(it);
      std::erase_if(access, [&](auto const& e) { return e.second.session_id == session; });
    }
    return empty_reply();
  }
  return error(404, "not_found", "No such route.");
}

Reply FakeService::State::answer_account(RecordedRequest const& r, std::vector<std::string> const& seg,
                                         bj::object const& body) {
  auto const& m = r.method;
  // Gives an empty string past the end, so the route tests can compare any position without
  // checking the length first. It returns a reference, hence the static.
  auto at = [&](std::size_t i) -> std::string const& {
    static const std::string none;
    return i < seg.size() ? seg[i] : none;
  };
  std::size_t n = seg.size();
  auto not_found = [] { return error(404, "not_found", "Not found."); };

  if (at(0) != "v1") return not_found();

  // v1/builds/{id}/download
  if (at(1) == "builds" && n == 4 && at(3) == "download" && m == "GET") {
    // An id is in one of the two build tables at most, because each setter removes it from the
    // other.
    if (auto g = generated_builds.find(at(2)); g != generated_builds.end()) {
      auto r = Reply::generated(g->second);
      r.chunk_size = 1u << 20;
      return r;
    }
    auto it = builds.find(at(2));
    if (it == builds.end()) return not_found();
    return Reply::text(200, it->second, "application/octet-stream");
  }

  if (at(1) == "desktop") {
    // Echoes the listed members that the body has and adds the id. Nothing is stored, so the next
    // call starts afresh.
    if (n == 2 && m == "PUT") {
      bj::object o{{"id", desktop_id}};
      for (auto key : {"name", "platform", "version", "bridge", "background"}) {
        if (auto it = body.find(key); it != body.end()) o[key] = it->value();
      }
      return json_reply(200, o);
    }
    if (at(2) == "tarvel-jobs" && n == 4 && m == "PATCH") {
      auto it = jobs.find(at(3));
      if (it == jobs.end()) return not_found();
      // Merges member by member: a patch replaces the members it names and leaves the rest, and a
      // status in it takes effect for listings and claims.
      for (auto const& kv : body) it->second.job[kv.key()] = kv.value();
      return empty_reply();
    }
    if (at(2) == "tarvel-jobs" && n == 5 && at(4) == "claim" && m == "POST") {
      auto it = jobs.find(at(3));
      if (it == jobs.end()) return not_found();
      auto& job = it->second.job;
      // Only a queued job can be claimed. The status changes under the same lock, so of two
      // competing claims one gets 200 and the other 409.
      if (text_of(job, "status") != "queued") return error(409, "already_claimed", "That job is not waiting.");
      job["status"] = "claimed";
      job["claimedBy"] = desktop_id;
      // Works on a copy, so the defaults filled in below do not end up in the stored claim. "job"
      // is set after the status change and shows the job as claimed.
      bj::object claim = it->second.claim;
      claim["job"] = job;
      if (!claim.contains("tarvelFingerprint")) claim["tarvelFingerprint"] = std::string(64, 'a');
      if (!claim.contains("app"))
        claim["app"] = bj::object{{"id", text_of(job, "appId")},
                                  {"slug", "game"},
                                  {"name", "A Game"},
                                  {"platform", "android"},
                                  {"packageName", "com.example.game"}};
      if (!claim.contains("build"))
        claim["build"] = bj::object{{"id", text_of(job, "buildId", "01HBUILD0000000000000000001")},
                                    {"versionName", "1.0"},
                                    {"versionCode", 1},
                                    {"size", 0},
                                    {"sha256", std::string(64, '0')}};
      return json_reply(200, claim);
    }
    if (at(2) == "tarvels" && n == 4 && m == "PUT") {
      auto const& fp = at(3);
      auto it = tarvels.find(fp);
      bj::object tarvel;
      bj::array due;
      if (it != tarvels.end()) {
        tarvel = it->second.first;
        due = it->second.second;
      } else {
        // An unknown fingerprint gets a record made up for this reply only. Its id uses up to 17
        // characters of the fingerprint, so the same fingerprint gets the same id on each call.
        tarvel = bj::object{{"id", "01HTARVEL" + fp.substr(0, std::min<std::size_t>(fp.size(), 17))},
                            {"fingerprint", fp},
                            {"name", text_of(body, "name", "Tarvel")}};
      }
      return json_reply(200, bj::object{{"tarvel", tarvel}, {"due", due}});
    }
    if (at(2) == "update-rings" && n == 3 && m == "GET") return json_reply(200, bj::object{{"items", rings}});
    // Acknowledged without removing the ring; the list stays as set_rings left it.
    if (at(2) == "update-rings" && n == 4 && m == "POST") return empty_reply();
    return not_found();
  }

  if (at(1) == "me") {
    if (at(2) == "library" && n == 3 && m == "GET") {
      // A tarvel without a library of its own gets the general one, the same as a request that
      // names none.
      if (auto t = r.query_value("tarvel")) {
        auto it = tarvel_libraries.find(*t);
        if (it != tarvel_libraries.end()) return json_reply(200, it->second);
      }
      return json_reply(200, library);
    }
    if (at(2) == "push-devices" && n == 3 && (m == "PUT" || m == "DELETE")) return empty_reply();
    if (at(2) == "realtime" && at(3) == "auth" && n == 4 && m == "POST") {
      bj::object auth;
      auto socket = text_of(body, "socketId");
      if (auto it = body.find("channelNames"); it != body.end() && it->value().is_array()) {
        for (auto const& c : it->value().as_array())
          if (c.is_string()) {
            std::string channel(c.as_string());
            // With sign_realtime set, the signature covers key, socket id and channel. A
            // FakeRealtime that checks a secret accepts it only if both sides were given the same
            // key and secret. Otherwise a recognisable placeholder names the socket.
            auth[channel] = realtime_signing
                                ? pusher_signature(realtime_signing->first, realtime_signing->second, socket, channel)
                                : "sig:" + socket;
          }
      }
      return json_reply(200, bj::object{{"auth", auth}});
    }
    if (at(2) == "tarvel-jobs") {
      if (n == 3 && m == "GET") {
        auto tarvel = r.query_value("tarvel");
        // Only the exact value "1" filters; with anything else finished jobs are listed too.
        bool active = r.query_value("active") == "1";
        bj::array items;
        for (auto const& id : job_order) {
          auto const& job = jobs.at(id).job;
          if (tarvel && text_of(job, "tarvelId") != *tarvel) continue;
          if (active && !is_active(text_of(job, "status"))) continue;
          items.push_back(job);
        }
        return json_reply(200, bj::object{{"items", items}});
      }
      if (n == 3 && m == "POST") {
        bj::object job{{"id", next_id("01HJOB")},
                       {"tarvelId", text_of(body, "tarvelId")},
                       {"appId", text_of(body, "appId")}};
        // Left out instead of set to null when the client names no build, so that the claim falls
        // back to its default build id.
        if (body.contains("buildId")) job["buildId"] = body.at("buildId");
        job["status"] = "queued";
        job["kind"] = "install";
        job["source"] = text_of(body, "source");
        auto id = text_of(job, "id");
        job_order.push_back(id);
        // Stored with an empty claim, so claiming this job answers with the defaults throughout.
        jobs[id] = Job{job, {}};
        return json_reply(201, job);
      }
      if (n == 4 && m == "GET") {
        auto it = jobs.find(at(3));
        if (it == jobs.end()) return not_found();
        return json_reply(200, it->second.job);
      }
      if (n == 4 && m == "DELETE") {
        auto it = jobs.find(at(3));
        if (it == jobs.end()) return not_found();
        // The job stays in the table: it can still be fetched, but it leaves the active list and
        // can no longer be claimed.
        it->second.job["status"] = "cancelled";
        return empty_reply();
      }
    }
  }
  return not_found();
}

FakeService::FakeService(FakeServiceOptions options)
    : server_(ServerOptions{.address = options.address,
                            .port = options.port,
                            .tls = true,
                            .cert_names = options.cert_names.empty()
                                              ? std::vector<std::string>{options.address, "localhost"}
                                              : options.cert_names}),
      state_(std::make_shared<State>()) {
  // Moved only here, because the server's initialiser above still reads the address, port and
  // certificate names.
  state_->options = std::move(options);
  // The handler shares ownership of the state, so the state lives as long as the handler does.
  server_.fallback([state = state_](RecordedRequest const& r) -> Reply {
    Handler scripted;
    {
      std::lock_guard lk(state->mu);
      // The first registered match wins, so a script added later for the same route waits until
      // the earlier one is used up.
      for (auto it = state->scripts.begin(); it != state->scripts.end(); ++it) {
        if (it->method != r.method || !path_matches(it->path, r.path)) continue;
        scripted = it->handler;
        // The handler was copied above because this may destroy the entry. With times 2 the first
        // use leaves 1 and the second removes it; an entry that starts at 0 skips the countdown
        // and stays.
        if (it->left > 0 && --it->left == 0) state->scripts.erase(it);
        break;
      }
      if (!scripted) return state->answer(r);
    }
    // Runs after the lock is released: the handler made by hold() takes the same mutex, and
    // std::mutex cannot be locked twice by one thread.
    return scripted(r);
  });
}

FakeService::~FakeService() = default;

std::string FakeService::base() const { return server_.url("/"); }

std::string FakeService::ca_pem() { return TestCa::instance().ca_pem(); }

// The real answer is worked out when the request arrives and only the reply carries the hold flag.
// A held refresh, for example, has already replaced the tokens while the client is still waiting.
void FakeService::hold(std::string method, std::string path, std::shared_ptr<std::atomic<bool>> hold,
                       std::size_t times) {
  script(std::move(method), std::move(path),
         Handler([state = state_, hold](RecordedRequest const& r) {
           Reply reply;
           {
             std::lock_guard lk(state->mu);
             reply = state->answer(r);
           }
           reply.hold = hold;
           return reply;
         }),
         times);
}

void FakeService::script(std::string method, std::string path, Reply reply, std::size_t times) {
  // Registering 0 would mean a script without end, so here it means no script at all. The Handler
  // overload has no such check: there 0 does mean for good.
  if (times == 0) return;
  script(std::move(method), std::move(path), [reply = std::move(reply)](RecordedRequest const&) { return reply; },
         times);
}

void FakeService::script(std::string method, std::string path, Handler handler, std::size_t times) {
  std::lock_guard lk(state_->mu);
  state_->scripts.push_back({std::move(method), std::move(path), std::move(handler), times});
}

// Sums the uses still open, so a test can check that its scripts were consumed. A script
// registered for good adds 0: one with 2 uses left beside a permanent one gives 2.
std::size_t FakeService::scripts_left() const {
  std::lock_guard lk(state_->mu);
  std::size_t n = 0;
  for (auto const& s : state_->scripts) n += s.left;
  return n;
}

// Signs in without the device flow. The pair is registered like any other, so it can be refreshed,
// revoked or logged out.
cloud::TokenPair FakeService::issue_session(std::optional<std::string> user_id) {
  std::lock_guard lk(state_->mu);
  return state_->issue(user_id.value_or(state_->options.user_id), {});
}

// Applies to pairs issued from now on. A lifetime of 0 makes tokens that are expired from the
// start.
void FakeService::set_token_lifetimes(std::int64_t access_ttl_ms, std::int64_t refresh_ttl_ms) {
  std::lock_guard lk(state_->mu);
  state_->options.access_ttl_ms = access_ttl_ms;
  state_->options.refresh_ttl_ms = refresh_ttl_ms;
}

// The refresh token of the session stays valid, so a client meets a 401 that it can recover from
// by refreshing.
void FakeService::revoke_access(std::string const& access_token) {
  std::lock_guard lk(state_->mu);
  state_->access.erase(access_token);
}

void FakeService::revoke_refresh(std::string const& refresh_token) {
  std::lock_guard lk(state_->mu);
  state_->refresh.erase(refresh_token);
}

bool FakeService::refresh_valid(std::string const& refresh_token) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->refresh.find(refresh_token);
  return it != state_->refresh.end() && now_ms() < it->second.expires_at;
}

std::vector<std::string> FakeService::secrets_issued() const {
  std::lock_guard lk(state_->mu);
  return state_->secrets;
}

// Counts token pairs, so each successful refresh adds one as well as each sign-in.
std::size_t FakeService::sessions_issued() const {
  std::lock_guard lk(state_->mu);
  return state_->issued;
}

void FakeService::set_user_codes(std::vector<std::string> codes) {
  std::lock_guard lk(state_->mu);
  state_->user_codes.assign(codes.begin(), codes.end());
}

// May come before or after the polls begin, and the release is not taken back.
void FakeService::release_approval(std::string const& user_code) {
  std::lock_guard lk(state_->mu);
  state_->released.insert(user_code);
}

void FakeService::plan_device(std::vector<DeviceAnswer> answers) {
  std::lock_guard lk(state_->mu);
  state_->next_device_plan = std::move(answers);
}

// Changes only the numbers that later starts report. The service itself times nothing: a code
// expires when its plan says so.
void FakeService::set_device_timing(std::int64_t expires_in, std::int64_t interval) {
  std::lock_guard lk(state_->mu);
  state_->options.device_expires_in = expires_in;
  state_->options.device_interval = interval;
}

// Putting a known id again replaces the job and its claim but keeps its place in the listing. The
// id is read before `job` is moved from.
void FakeService::put_job(bj::object job, bj::object claim) {
  std::lock_guard lk(state_->mu);
  auto id = text_of(job, "id");
  if (!state_->jobs.count(id)) state_->job_order.push_back(id);
  state_->jobs[id] = State::Job{std::move(job), std::move(claim)};
}

std::optional<bj::object> FakeService::job(std::string const& id) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->jobs.find(id);
  if (it == state_->jobs.end()) return std::nullopt;
  return it->second.job;
}

void FakeService::set_library(bj::value library, std::optional<std::string> tarvel_id) {
  std::lock_guard lk(state_->mu);
  if (tarvel_id) {
    state_->tarvel_libraries[*tarvel_id] = std::move(library);
  } else {
    state_->library = std::move(library);
  }
}

void FakeService::sign_realtime(std::string key, std::string secret) {
  std::lock_guard lk(state_->mu);
  state_->realtime_signing.emplace(std::move(key), std::move(secret));
}

void FakeService::set_rings(bj::array rings) {
  std::lock_guard lk(state_->mu);
  state_->rings = std::move(rings);
}

void FakeService::set_tarvel(std::string const& fingerprint, bj::object tarvel, bj::array due) {
  std::lock_guard lk(state_->mu);
  state_->tarvels[fingerprint] = {std::move(tarvel), std::move(due)};
}

void FakeService::set_build(std::string const& build_id, std::string bytes) {
  std::lock_guard lk(state_->mu);
  state_->generated_builds.erase(build_id);
  state_->builds[build_id] = std::move(bytes);
}

// The digest is computed before the lock is taken, so that a large size does not hold up requests
// meanwhile.
std::string FakeService::set_generated_build(std::string const& build_id, std::uint64_t size) {
  auto digest = generated_sha256(size);
  std::lock_guard lk(state_->mu);
  state_->builds.erase(build_id);
  state_->generated_builds[build_id] = size;
  return digest;
}

// Counts requests by method and path without looking at the answer, so a refused or interrupted
// download counts too.
std::size_t FakeService::downloads(std::string const& build_id) const {
  return requests("GET", "/v1/builds/" + build_id + "/download").size();
}

std::vector<std::string> FakeService::patches(std::string const& job_id) const {
  std::vector<std::string> out;
  for (auto& r : requests("PATCH", "/v1/desktop/tarvel-jobs/" + job_id)) out.push_back(std::move(r.body));
  return out;
}

std::vector<RecordedRequest> FakeService::requests(std::string_view method, std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests())
    if (r.method == method && path_matches(path, r.path)) out.push_back(std::move(r));
  return out;
}

// The client is given the test CA, without which it would have no ground to accept the service's
// certificate. Only the base URL is taken from `service`.
std::shared_ptr<cloud::Cloud> make_cloud(runtime::Executor io, FakeService const& service,
                                         store::SecretStoreHandle secrets, cloud::CloudOptions options) {
  auto http = cloud::new_client(std::move(io), FakeService::ca_pem()).value();
  return std::make_shared<cloud::Cloud>(service.base(), std::move(http), std::move(secrets), options);
}

std::shared_ptr<cloud::Cloud> make_cloud(runtime::Executor io, FakeService const& service,
                                         store::SecretStoreHandle secrets, cloud::CloudOptions options,
                                         cloud::ClientTimeouts timeouts) {
  auto http = cloud::new_client(std::move(io), FakeService::ca_pem(), timeouts).value();
  return std::make_shared<cloud::Cloud>(service.base(), std::move(http), std::move(secrets), options);
}

}  // namespace corvelle::kit
