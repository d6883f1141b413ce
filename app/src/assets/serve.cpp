/*
 * Turns a request path into a complete answer from the embedded files. serve derives candidate
 * names from the path and takes the first one the provider can decode. The content type, and for
 * HTML the policy with its hashes, follow from the name that matched, not from the path asked for.
 */
#include "assets/serve.hpp"

#include "util/percent.hpp"

namespace corvelle::assets {

std::string_view content_type_for(std::string_view name) {
  if (name.ends_with(".html")) return "text/html";
  if (name.ends_with(".css")) return "text/css";
  if (name.ends_with(".js")) return "text/javascript";
  if (name.ends_with(".woff2")) return "font/woff2";
  if (name.ends_with(".txt")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string policy_with_hashes(std::string_view policy, std::vector<std::string_view> const& hashes) {
  std::string extra;
  for (auto h : hashes) {
    extra += ' ';
    extra += h;
  }
  std::string out(policy);
  // The directive name at the start or after a ";" (with optional blanks).
  std::size_t at = 0;
  for (;;) {
    at = out.find("script-src", at);
    if (at == std::string::npos) break;
    std::size_t b = at;
    while (b > 0 && out[b - 1] == ' ') --b;
    std::size_t after = at + 10;
    // Only a whole directive name counts: in "script-src-elem 'self'" the character after the ten
    // matched is "-", so the search goes on behind it.
    if ((b == 0 || out[b - 1] == ';') && (after == out.size() || out[after] == ' ' || out[after] == ';')) {
      std::size_t end = out.find(';', after);
      if (end == std::string::npos) end = out.size();
      out.insert(end, extra);
      return out;
    }
    at = after;
  }
  // With no hashes, "default-src 'self'" becomes "default-src 'self'; script-src 'none'".
  if (!out.empty() && out.back() != ';') out += ';';
  if (!out.empty()) out += ' ';
  out += "script-src";
  out += extra.empty() ? " 'none'" : extra;
  return out;
}

Served serve(Provider const& provider, std::string_view path, std::string_view policy) {
  std::string_view p = path;
  // Cut before decoding, so a trailing slash written as %2F stays part of the name.
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string file = util::percent_decode(p);
  if (file.empty()) {
    file = "index.html";
  } else if (file.front() == '/') {
    file.erase(0, 1);
  }
  std::string name = "/" + file;

  // "/design/" tries /design, /design.html, /design/index.html and /index.html. An unknown path
  // thus gets the index page with status 200, and a file that fails to decode is passed over like
  // a missing one.
  std::string const candidates[] = {name, name + ".html", name + "/index.html", "/index.html"};
  for (auto const& c : candidates) {
    auto body = provider.get(c);
    if (!body) continue;
    Served s;
    s.content_type = std::string(content_type_for(c));
    s.body = std::move(*body);
    if (c.ends_with(".html")) s.csp = policy_with_hashes(policy, provider.script_hashes(c));
    return s;
  }
  Served s;
  s.status = 500;
  s.content_type = "text/plain; charset=utf-8";
  s.body = "asset not found: " + std::string(path);
  return s;
}

}  // namespace corvelle::assets
