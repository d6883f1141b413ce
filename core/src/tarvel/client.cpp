/*
 * Builds requests to one Tarvel, sends them and turns the outcome into a Reply or a TarvelError. A
 * call goes from TarvelClient::request through TarvelClient::send to api::send, which opens the
 * stream, reads the body under a cap and then sorts by status. Failures of the connection pass
 * through transport_error, statuses outside 2xx through TarvelError::refused. The error keeps its
 * kind, status and texts apart so that callers can test them; to_core_error turns it into the
 * record used outside.
 */
#include "tarvel/client.hpp"

#include "shared/core.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cerrno>
#include <stdexcept>
#include <vector>


namespace corvelle::tarvel {

TarvelError TarvelError::unreachable(std::string reason) {
  TarvelError e;
  e.kind = Kind::Unreachable;
  e.reason = std::move(reason);
  return e;
}

TarvelError TarvelError::timed_out() {
  TarvelError e;
  e.kind = Kind::TimedOut;
  return e;
}

TarvelError TarvelError::broken(std::string reason) {
  TarvelError e;
  e.kind = Kind::Broken;
  e.reason = std::move(reason);
  return e;
}

TarvelError TarvelError::refused(std::uint16_t status, std::string body) {
  TarvelError e;
  e.kind = Kind::Refused;
  e.status = status;
  // Both readers need the body, so it is moved into the error only after them.
  e.code = api::body_error_code(body);
  e.message = api::body_message(body);
  e.body = std::move(body);
  return e;
}

TarvelError TarvelError::invalid(std::string sentence) {
  TarvelError e;
  e.kind = Kind::Invalid;
  e.reason = std::move(sentence);
  return e;
}

TarvelError TarvelError::file(std::string reason) {
  TarvelError e;
  e.kind = Kind::File;
  e.reason = std::move(reason);
  return e;
}

std::string TarvelError::display() const {
  switch (kind) {
    case Kind::Unreachable: return "the Tarvel could not be reached (" + reason + ")";
    case Kind::TimedOut: return "the Tarvel did not answer in time";
    case Kind::Broken: return "the connection to the Tarvel broke (" + reason + ")";
    case Kind::Refused:
      if (message) return "the Tarvel refused (HTTP " + std::to_string(status) + "): " + *message;
      return "the Tarvel refused (HTTP " + std::to_string(status) + ")";
    case Kind::Invalid: return reason;
    case Kind::File: return "the file could not be read (" + reason + ")";
  }
  // Reached only when kind holds a value outside the enumeration, since every case above returns.
  return reason;
}

// Boost's result calls this when value() is asked of a result that holds an error. The exception
// carries only the display text, so code that needs the kind or status must look at error()
// instead.
void throw_exception_from_error(TarvelError const& e, boost::source_location const&) {
  throw std::runtime_error(e.display());
}

net::Result<net::HttpClient> make_lan_client(runtime::Executor io) {
  net::ClientOptions options;  // no user agent, no client-wide time-outs, no idle reuse
  return net::HttpClient::make(std::move(io), std::move(options));
}

TarvelClient::TarvelClient(TarvelAddress address_, std::chrono::milliseconds probe_timeout_,
                           std::chrono::milliseconds request_timeout_, std::chrono::milliseconds pair_timeout_,
                           std::chrono::milliseconds install_timeout_, net::HttpClient client_)
    : address(std::move(address_)),
      probe_timeout(probe_timeout_),
      request_timeout(request_timeout_),
      pair_timeout(pair_timeout_),
      install_timeout(install_timeout_),
      client(std::move(client_)) {}

TarvelClient::TarvelClient()
    : address(Ipv4Bytes{0, 0, 0, 0}, default_port),
      probe_timeout(0),
      request_timeout(0),
      pair_timeout(0),
      install_timeout(0) {}

TarvelClient TarvelClient::for_address(core::Core const& core, TarvelAddress address) {
  auto const& t = core.timings;
  return TarvelClient(std::move(address), t.probe_timeout, t.request_timeout, t.pair_timeout, t.install_timeout,
                      core.lan_client);
}

// The path goes into the URL as given, so an app id must pass through api::encode_path_segment
// first. Dropping the leading slashes makes "/v1/apps" and "v1/apps" the same request, without a
// double slash after the host.
net::Request TarvelClient::request(std::string method, std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  net::Request r;
  r.method = std::move(method);
  r.url = "http://" + address.display() + "/" + std::string(path);
  return r;
}

runtime::Task<TarvelResult<Reply>> TarvelClient::send(net::Request request, std::chrono::milliseconds timeout,
                                                      std::size_t success_cap) const {
  if (!client) co_return TarvelError::broken("no HTTP client");
  // A copy, because this method is const and api::send takes the client by value; from here on the
  // call no longer reads this object.
  net::HttpClient c = *client;
  co_return co_await api::send(std::move(c), std::move(request), timeout, success_cap);
}

namespace api {

namespace {

// Whole mebibytes are shown as such: 16777216 gives "16 MiB", while 1500 gives "1500 bytes".
std::string cap_text(std::size_t cap) {
  if (cap % (1u << 20) == 0) return std::to_string(cap >> 20) + " MiB";
  return std::to_string(cap) + " bytes";
}

// The kind is Broken, as for a lost connection, but the flag records that something did answer.
// discover::is_silent relies on it to tell the two apart.
TarvelError oversized(std::size_t cap) {
  auto e = TarvelError::broken("its reply was larger than " + cap_text(cap));
  e.oversized = true;
  return e;
}

// Reads the rest of the body, refusing more than `cap` bytes without holding them.
runtime::Task<TarvelResult<std::string>> read_capped(net::ResponseStream& stream, std::size_t cap) {
  // A declared length over the cap is refused before any of the body is read. A length within it
  // only sizes the buffer; the loop below still counts what really arrives.
  if (auto n = stream.content_length(); n && *n > cap) co_return oversized(cap);
  std::string out;
  if (auto n = stream.content_length()) out.reserve(static_cast<std::size_t>(*n));
  for (;;) {
    std::size_t old = out.size();
    // Reads at most 64 KiB at a time and allows one byte more than the cap, so that a body that is
    // too long shows itself. With 1048576 bytes held under a cap of 1048576, room is 1: a read of
    // 0 means the body fits exactly, a read of 1 means it is oversized. As old never exceeds cap
    // here, the subtraction cannot wrap and room is at least 1.
    std::size_t room = std::min<std::size_t>(64u << 10, cap + 1 - old);
    out.resize(old + room);
    auto got = co_await stream.read(std::span<char>(out.data() + old, room));
    if (!got) co_return transport_error(got.error());
    // Cuts off the part of the buffer that the read did not fill, so that size() counts received
    // bytes only.
    out.resize(old + *got);
    if (*got == 0) break;
    if (out.size() > cap) co_return oversized(cap);
  }
  co_return out;
}

std::optional<boost::json::object> parse_object(std::string_view body) {
  auto trimmed = util::utf8::trim(body);
  boost::system::error_code ec;
  // With ec passed in, malformed JSON is reported there instead of thrown; a plain-text body
  // simply yields none, as does JSON that is not an object.
  auto v = boost::json::parse(boost::json::string_view(trimmed.data(), trimmed.size()), ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// The first of the keys whose value is a text that is not blank, untrimmed.
std::optional<std::string> first_text_field(boost::json::object const& o, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    auto it = o.find(boost::json::string_view(k.data(), k.size()));
    // An unusable value does not end the search: {"message": 5, "error": "busy"} gives "busy".
    if (it == o.end() || !it->value().is_string()) continue;
    auto const& s = it->value().get_string();
    std::string_view v(s.data(), s.size());
    if (!util::utf8::is_blank(v)) return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

void bearer(net::Request& request, std::string_view token) {
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
}

runtime::Task<TarvelResult<Reply>> send(net::HttpClient client, net::Request request,
                                        std::chrono::milliseconds timeout, std::size_t success_cap) {
  request.timeout = timeout;
  auto opened = co_await client.open(std::move(request));
  if (!opened) co_return transport_error(opened.error());
  net::ResponseStream stream = std::move(*opened);
  unsigned status = stream.status();
  bool ok = status >= 200 && status <= 299;
  // The status is known before the body is read, so it can choose the cap.
  auto body = co_await read_capped(stream, ok ? success_cap : small_reply_cap);
  // If the body cannot be read to its end, the status is lost: even a refusal then comes back as a
  // transport or oversized error, not as Refused.
  if (!body) co_return body.error();
  // Repaired only once the whole body is in, so a character split between two reads is not taken
  // for an invalid sequence. The cap counts raw bytes; replacing a bad byte with the three bytes
  // of U+FFFD can make the text longer than that.
  std::string decoded = util::utf8::repair(*body);
  if (ok) {
    Reply reply{status, std::move(decoded)};
    co_return reply;
  }
  co_return TarvelError::refused(static_cast<std::uint16_t>(status), std::move(decoded));
}

std::string transport_reason(net::Error const& e) { return e.os_cause.empty() ? e.cause : e.os_cause; }

// Only a failed connect becomes Unreachable. A time-out becomes TimedOut, and every other kind
// becomes Broken.
TarvelError transport_error(net::Error const& e) {
  switch (e.kind) {
    case net::ErrorKind::timeout: return TarvelError::timed_out();
    case net::ErrorKind::connect: {
      auto t = TarvelError::unreachable(transport_reason(e));
      t.no_socket = e.os_code == EMFILE || e.os_code == ENFILE || e.os_code == ENOBUFS;
      return t;
    }
    default: return TarvelError::broken(transport_reason(e));
  }
}

std::optional<std::string> body_error_code(std::string_view body) {
  auto o = parse_object(body);
  if (!o) return std::nullopt;
  auto it = o->find("error");
  // Only an empty text is turned down here. A blank one such as "  " still counts as a code,
  // although body_message would pass over it.
  if (it == o->end() || !it->value().is_string() || it->value().get_string().empty()) return std::nullopt;
  auto const& s = it->value().get_string();
  return std::string(s.data(), s.size());
}

std::optional<std::string> body_message(std::string_view body) {
  auto trimmed = util::utf8::trim(body);
  if (trimmed.empty()) return std::nullopt;
  if (auto o = parse_object(trimmed)) {
    if (auto m = first_text_field(*o, {"message", "error", "detail", "reason"})) return m;
  }
  // Also reached by a JSON object without a usable text, which is then shown raw: {"code": 7}
  // becomes its own message.
  return std::string(util::utf8::cut_chars(trimmed, 2000));
}

core::CoreError to_core_error(TarvelError e) {
  using K = TarvelError::Kind;
  switch (e.kind) {
    case K::Refused:
      // A 401 gets its own code, so that a lost pairing can be told from other refusals. The
      // Tarvel's words and the status go along in both cases.
      if (e.status == 401) {
        return core::CoreError::from_tarvel(core::codes::tarvel_unauthorized,
                                            "The Tarvel no longer accepts this computer. Pair again.",
                                            std::move(e.message), e.status);
      }
      return core::CoreError::from_tarvel(core::codes::tarvel_refused, "The Tarvel refused.", std::move(e.message),
                                          e.status);
    // The reason is already a full sentence and passes unchanged, whereas display() gives a phrase
    // that as_sentence has to finish.
    case K::Invalid: return core::CoreError::make(core::codes::invalid_args, std::move(e.reason));
    case K::File: return core::CoreError::make(core::codes::error, core::as_sentence(e.display()));
    // These three share one code; only the text tells them apart.
    case K::Unreachable:
    case K::TimedOut:
    case K::Broken: return core::CoreError::make(core::codes::tarvel_unreachable, core::as_sentence(e.display()));
  }
  return core::CoreError::make(core::codes::error, core::as_sentence(e.display()));
}

std::optional<std::string> encode_path_segment(std::string_view app_id, std::optional<std::string_view> action) {
  if (util::utf8::is_blank(app_id)) return std::nullopt;
  std::string seg = util::percent_encode(app_id, ".");
  // Dots survive the encoding above, and a literal "." or ".." segment is subject to dot-segment
  // removal in URLs, where "v1/apps/../start" turns into "v1/start". The id ".." with the action
  // "start" therefore gives "v1/apps/%2E%2E/start".
  if (seg == "." || seg == "..") seg = seg == "." ? "%2E" : "%2E%2E";
  std::string path = "v1/apps/" + seg;
  // The action is appended without encoding, so callers must pass text that is already fit for a
  // path.
  if (action) {
    path += '/';
    path += *action;
  }
  return path;
}

}  // namespace api
}  // namespace corvelle::tarvel
