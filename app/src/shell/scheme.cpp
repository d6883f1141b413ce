/*
 * Answers the web view's requests for the built-in page. Registration gives WebKit on_request and
 * a heap-made provider. For each request on_request pulls out the method, host, path and Origin,
 * respond_builtin turns them into a plain SchemeResponse without touching WebKit, and on_request
 * then wraps that in GLib objects and finishes the request. The requests share the one provider,
 * which lives until WebKit runs the destroy callback passed at registration.
 */
#include "shell/scheme.hpp"

#include "assets/serve.hpp"
#include "assets/tables.hpp"
#include "shell/assets.hpp"
#include "shell/url_checks.hpp"

namespace corvelle::shell {

namespace {

// Even a refusal names only the built-in origin as allowed, so a page of another origin cannot
// read the answer through CORS.
SchemeResponse refusal(int status, std::string_view text) {
  SchemeResponse r;
  r.status = status;
  r.body = text;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"Content-Security-Policy", "default-src 'none'"},
               {"X-Content-Type-Options", "nosniff"},
               {"Access-Control-Allow-Origin", std::string(builtin_origin)},
               {"Cache-Control", "no-store"}};
  return r;
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto const& provider = *static_cast<assets::Provider const*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::string_view> origin;
  // Owns the bytes that `origin` views, so it is declared outside the blocks below and lives until
  // respond_builtin returns. A missing header leaves `origin` unset, which is not the same as an
  // empty Origin: the latter is refused.
  std::string origin_text;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* o = soup_message_headers_get_one(h, "Origin")) {
      origin_text = o;
      origin = origin_text;
    }
  }
  std::string host;
  // A URI that does not parse leaves `host` empty, and respond_builtin answers that with 404.
  if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr)) {
    if (const char* hs = g_uri_get_host(parsed)) host = hs;
    g_uri_unref(parsed);
  }
  // Decoding here, on the main thread, is cheap enough: the largest file decodes in well under a millisecond.
  auto r = respond_builtin(provider, method ? method : "GET", host, path ? path : "/", origin);

  // g_bytes_new copies the body, so WebKit can go on reading the stream after `r` is gone.
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (auto const& [k, v] : r.headers) {
    if (k == "Content-Type") webkit_uri_scheme_response_set_content_type(resp, v.c_str());
    soup_message_headers_append(headers, k.c_str(), v.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, resp);
  // Only this function's own references are dropped; the request holds the response, and the
  // response its stream, for as long as they are needed.
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

SchemeResponse respond_builtin(assets::Provider const& provider, std::string_view method, std::string_view host,
                               std::string_view path, std::optional<std::string_view> origin) {
  // The order decides the status: a POST from a foreign origin gets 403, not 405, and a wrong host
  // gets 404 whatever the method.
  if (origin && *origin != builtin_origin) return refusal(403, "Forbidden");
  if (host != builtin_host) return refusal(404, "Not Found");
  if (method != "GET") return refusal(405, "Method Not Allowed");
  auto served = assets::serve(provider, path, builtin_csp);
  SchemeResponse r;
  r.status = served.status;
  r.body = std::move(served.body);
  r.headers = {{"Content-Type", served.content_type},
               {"Content-Security-Policy", served.csp ? *served.csp : std::string(builtin_csp)},
               {"X-Content-Type-Options", "nosniff"},
               {"X-Frame-Options", "DENY"},
               {"Access-Control-Allow-Origin", std::string(builtin_origin)},
               {"Cross-Origin-Resource-Policy", "same-origin"},
               {"Referrer-Policy", "no-referrer"},
               {"Cache-Control", "no-store"}};
  return r;
}

void register_builtin_scheme(WebKitWebContext* context, assets::Table const& table) {
  // The C calls need a null-terminated name, which a string_view does not promise.
  std::string scheme(builtin_scheme);
  auto* provider = new assets::Provider(table);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &on_request, provider,
                                         [](gpointer p) { delete static_cast<assets::Provider*>(p); });
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_local(sm, scheme.c_str());
}

}  // namespace corvelle::shell

namespace corvelle::shell {

void register_builtin_scheme(WebKitWebContext* context) { register_builtin_scheme(context, assets::table_default); }

}  // namespace corvelle::shell
