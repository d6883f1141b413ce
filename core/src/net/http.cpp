/*
 * Turns a Request into what the I/O side writes to a connection: a Target saying where to go, a
 * PreparedBody holding or opening the body, and the text of the request head. HttpClient::open
 * calls parse_target, then prepare_body, then request_head; the last needs the other two, because
 * the Host field comes from the target and the length and multipart type from the body. Nothing
 * here touches the network or keeps state between calls, and each failure is returned as
 * ErrorKind::build.
 */
#include "net/http_detail.hpp"

#include <boost/url/parse.hpp>

#include <openssl/rand.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace corvelle::net {

namespace {
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    // strchr also finds the terminating NUL of its list, so a zero byte has to be refused
    // separately.
    if (std::strchr("!#$%&'*+-.^_`|~", c) == nullptr || c == 0) return false;
  }
  return true;
}

bool safe_value(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

Error build_error(std::string cause) { return Error{ErrorKind::build, std::move(cause)}; }

// Quotes a multipart parameter the way browsers do: the characters that would end the value or the line
// are percent-escaped.
std::string quote_param(std::string_view v) {
  // For example, a"b.zip becomes "a%22b.zip" with its surrounding quotes.
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out + "\"";
}
}  // namespace

// The view points into `headers` and lasts only as long as that entry stays unchanged.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

namespace detail {

std::string Target::pool_key() const {
  return (tls ? "https://" : "http://") + host + ":" + std::to_string(port);
}

Result<Target> parse_target(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return build_error("the address is not a valid URL");
  Target t;
  std::string scheme(u->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") t.tls = true;
  else if (scheme != "http") return build_error("the address is not an http or https URL");
  if (u->has_userinfo()) return build_error("the address carries user information");
  auto ht = u->host_type();
  if (ht == boost::urls::host_type::ipv4 || ht == boost::urls::host_type::ipv6) t.ip_literal = true;
  else if (ht != boost::urls::host_type::name) return build_error("the address has no usable host");
  // Brackets go here but stay in host_header: [::1]:8080 gives host ::1 and Host value [::1]:8080.
  t.host = u->host_address();
  if (t.host.empty()) return build_error("the address has no host");
  if (u->has_port()) {
    // port_number() is 0 for a number that does not fit 16 bits, so 70000 is refused here along
    // with an explicit 0.
    if (u->port().empty() || u->port_number() == 0) return build_error("the address has an invalid port");
    t.port = u->port_number();
  } else {
    t.port = t.tls ? 443 : 80;
  }
  t.path = u->encoded_target();
  if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
  if (!safe_value(t.path)) return build_error("the address has a line break");
  t.host_header = std::string(u->encoded_host_and_port());
  return t;
}

Result<PreparedBody> prepare_body(const Request& request) {
  PreparedBody out;
  const std::filesystem::path* path = nullptr;
  if (auto* s = std::get_if<std::string>(&request.body)) {
    out.prefix = *s;
  } else if (auto* f = std::get_if<FileBody>(&request.body)) {
    path = &f->path;
  } else if (auto* m = std::get_if<MultipartFileBody>(&request.body)) {
    path = &m->path;
    unsigned char rnd[16];
    // The file is not searched for the boundary; 16 random bytes, written as 32 hex digits, make a
    // clash with its content negligible.
    if (RAND_bytes(rnd, sizeof rnd) != 1) return build_error("no random boundary could be made");
    std::string boundary = "----corvelle";
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : rnd) {
      boundary += hex[c >> 4];
      boundary += hex[c & 15];
    }
    // Unlike the two names, which quote_param escapes, this value goes into the part's head as it
    // is.
    if (!safe_value(m->content_type)) return build_error("the part's content type has a line break");
    out.prefix = "--" + boundary + "\r\nContent-Disposition: form-data; name=" + quote_param(m->field_name) +
                 "; filename=" + quote_param(m->file_name) + "\r\n";
    if (!m->content_type.empty()) out.prefix += "Content-Type: " + m->content_type + "\r\n";
    out.prefix += "\r\n";
    // The leading line break belongs to the delimiter, not to the file's bytes.
    out.suffix = "\r\n--" + boundary + "--\r\n";
    out.content_type = "multipart/form-data; boundary=" + boundary;
  }
  if (path) {
    out.file.reset(std::fopen(path->c_str(), "rb"));
    if (!out.file) return build_error(cause_text(std::strerror(errno)));
    struct stat st {};
    // Asks the open handle rather than the path, so the size belongs to the file that will be read
    // even if the path is replaced meanwhile.
    if (fstat(fileno(out.file.get()), &st) != 0) return build_error(cause_text(std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return build_error("the body is not a regular file");
    // This size is announced in Content-Length, and write_request sends no more than that; a file
    // that shrinks meanwhile fails the send.
    out.file_size = static_cast<std::uint64_t>(st.st_size);
  }
  return out;
}

Result<std::string> request_head(const Request& request, const Target& target, const ClientOptions& options,
                                 const PreparedBody& body) {
  if (!is_token(request.method)) return build_error("the method is not valid");
  std::string head = request.method + " " + target.path + " HTTP/1.1\r\n";
  head += "Host: " + target.host_header + "\r\n";
  bool has_agent = false;
  for (const auto& [k, v] : request.headers) {
    if (!is_token(k)) return build_error("a header name is not valid");
    if (!safe_value(v)) return build_error("a header value has a line break");
    // The caller's values are dropped without an error, since a second length or host would
    // contradict the client's own framing. They are still validated first.
    if (iequals(k, "host") || iequals(k, "content-length") || iequals(k, "transfer-encoding") ||
        iequals(k, "connection"))
      continue;
    // A caller's value would lack the boundary made in prepare_body.
    if (iequals(k, "content-type") && !body.content_type.empty()) continue;
    if (iequals(k, "user-agent")) has_agent = true;
    head += k + ": " + v + "\r\n";
  }
  if (!has_agent && !options.user_agent.empty()) {
    if (!safe_value(options.user_agent)) return build_error("the user agent has a line break");
    head += "User-Agent: " + options.user_agent + "\r\n";
  }
  if (!body.content_type.empty()) head += "Content-Type: " + body.content_type + "\r\n";
  bool has_body = !std::holds_alternative<std::monostate>(request.body);
  // A POST without a body still announces length 0, whereas a GET without one sends no length
  // field.
  if (has_body || request.method == "POST" || request.method == "PUT" || request.method == "PATCH")
    head += "Content-Length: " + std::to_string(body.content_length()) + "\r\n";
  if (!options.idle_timeout) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

std::string cause_text(std::string message) {
  // The second letter must be lower-case, so that an acronym such as "SSL error" keeps its
  // capitals.
  if (message.size() >= 2 && std::isupper(static_cast<unsigned char>(message[0])) &&
      std::islower(static_cast<unsigned char>(message[1])))
    message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
  return message;
}

}  // namespace detail
}  // namespace corvelle::net
