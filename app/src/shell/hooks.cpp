/*
 * Ties the web view's signals to the shell's rules on what the main window may show. install_hooks
 * connects the signals and starts compiling a rule list that blocks foreign top-frame documents;
 * loads given to when_gate_ready wait until gate_saved has added that list. Policy decisions then
 * let an address through, drop it or open it outside. A committed load updates the shell's current
 * page, a finished one goes to on_page_load, and a failed one brings up the built-in page unless
 * the failure was a cancellation or a policy stop.
 */
#include "shell/hooks.hpp"

#include "handle/app.hpp"
#include "shell/navigation.hpp"
#include "shell/shell.hpp"
#include "shell/url_policy.hpp"
#include "shell/window.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <vector>

namespace corvelle::shell {
namespace {

// What the hooks of one application keep; main thread only. The App owns it (an attachment): the web view's
// signals reach it only while the App's window exists, and the rule list's compilation holds a weak reference.
struct Hooks {
  explicit Hooks(lib::App& a) : app(a) {}
  lib::App& app;
  // Null until install_hooks; when_gate_ready drops its function while it is.
  MainWindow* window = nullptr;
  bool gate_ready = false;
  // Functions held until the rule list is in place, run in the order they came.
  std::vector<std::function<void()>> waiting;
  bool load_failed = false;  // the current load failed: its FINISHED is no page
};

std::optional<url::Url> parse(char const* text) {
  if (!text) return std::nullopt;
  auto u = url::parse(text);
  if (!u) return std::nullopt;
  return std::move(*u);
}

// Open and Stay come only with a shell and a parsed address, so callers may dereference both after
// either verdict. A null or unreadable address is refused.
UrlVerdict verdict_of(lib::App& app, std::optional<url::Url> const& u) {
  auto* shell = app.shell.get();
  if (!shell || !u) return UrlVerdict::Refuse;
  return classify_url(shell->origin, *u);
}

void open_outside(lib::App& app, std::string const& href) {
  if (auto* shell = app.shell.get()) shell->open_external(href);
}

// A page asked for a new window (a link with a target, window.open): never a window; act by the verdict once.
void act_on_new_window(Hooks& h, char const* uri) {
  // Refuse does nothing, and neither does a Stay address that is not a storefront page.
  auto u = parse(uri);
  auto verdict = verdict_of(h.app, u);
  if (verdict == UrlVerdict::Open) {
    open_outside(h.app, u->href());
  } else if (verdict == UrlVerdict::Stay && is_app_page(h.app.shell.get()->origin, *u)) {
    // This may run much later, so the address is copied and the window looked up again at that
    // time.
    when_gate_ready(h.app, [&app = h.app, href = u->href()] {
      if (auto* w = app.main_window()) w->load(href);
    });
  }
}

// Only the disposition type is compared, ignoring case: "Attachment; filename=a.pdf" counts,
// "inline" or a missing header does not.
bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (!headers) return false;
  char* disposition = nullptr;
  bool attachment = false;
  if (soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) {
    attachment = disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
    g_free(disposition);
  }
  return attachment;
}

// TRUE tells WebKit that the decision was made here, by use or ignore; FALSE leaves other types to
// its default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, Hooks* h) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      auto u = parse(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
      // Open may be a sub-frame's page: it goes ahead; the top frame is held by the rule list and the
      // response check, which open it outside instead.
      if (verdict_of(h->app, u) == UrlVerdict::Refuse)
        webkit_policy_decision_ignore(decision);
      else
        webkit_policy_decision_use(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      act_on_new_window(*h, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(rd);
      // Only the top frame's own document is judged by address here; other responses go straight
      // to the download test below.
      if (webkit_response_policy_decision_is_main_frame_main_resource(rd)) {
        auto u = parse(webkit_uri_response_get_uri(response));
        auto verdict = verdict_of(h->app, u);
        if (verdict != UrlVerdict::Stay) {
          webkit_policy_decision_ignore(decision);
          if (verdict == UrlVerdict::Open) open_outside(h->app, u->href());
          return TRUE;
        }
      }
      // Whatever would become a download is not loaded at all.
      if (is_attachment(response) || !webkit_response_policy_decision_is_mime_type_supported(rd))
        webkit_policy_decision_ignore(decision);
      else
        webkit_policy_decision_use(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// Null tells WebKit that no new view is made; the address is still acted on, in the main window or
// outside.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, Hooks* h) {
  act_on_new_window(*h, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return nullptr;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, Hooks* h) {
  auto* shell = h->app.shell.get();
  if (!shell) return;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      h->load_failed = false;
      break;
    case WEBKIT_LOAD_COMMITTED:
      shell->page.set_url(parse(webkit_web_view_get_uri(view)));
      break;
    case WEBKIT_LOAD_FINISHED:
      // FINISHED also follows a failed load. Without this test on_page_load could take the failed
      // address for a page that arrived, and mark the navigation as reached.
      if (std::exchange(h->load_failed, false)) break;
      on_page_load(h->app, *h->window, parse(webkit_web_view_get_uri(view)));
      break;
    default:
      break;
  }
}

// A same-document change (history.pushState, a fragment) moves the page's address without a load.
void on_uri_changed(WebKitWebView* view, GParamSpec*, Hooks* h) {
  // During a load the address may name a page that has not committed yet; the COMMITTED event
  // records that one.
  if (webkit_web_view_is_loading(view)) return;
  if (auto* shell = h->app.shell.get()) shell->page.set_url(parse(webkit_web_view_get_uri(view)));
}

// The content blocker's error, not in WebKit's public enumeration.
constexpr int policy_error_content_blocked = 104;

// Cancelled loads and loads stopped by policy say nothing about whether the site can be reached,
// so they must not show "offline".
bool benign(GError const* error) {
  if (error->domain == WEBKIT_NETWORK_ERROR) return error->code == WEBKIT_NETWORK_ERROR_CANCELLED;
  if (error->domain == WEBKIT_POLICY_ERROR)
    return error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE ||
           error->code == WEBKIT_POLICY_ERROR_CANNOT_SHOW_MIME_TYPE ||
           error->code == policy_error_content_blocked;
  return false;
}

// The flag is set first so that the FINISHED event of this load is skipped. The address passed on
// is the last committed page's, not the one that failed.
void failed(Hooks& h) {
  h.load_failed = true;
  auto* shell = h.app.shell.get();
  if (!shell) return;
  // No error page: the built-in page tells the user instead.
  show_fallback_state(h.app, *h.window, shell->page.url(), FallbackStatus::offline);
}

// TRUE keeps WebKit from showing its own error page. A missing error counts as a real failure.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char const* uri, GError* error, Hooks* h) {
  if (error && benign(error)) {
    h->load_failed = true;
    // A top-frame document the rule list held back: what belongs in the system browser opens there.
    if (error->domain == WEBKIT_POLICY_ERROR && error->code == policy_error_content_blocked) {
      auto u = parse(uri);
      if (verdict_of(h->app, u) == UrlVerdict::Open) open_outside(h->app, u->href());
    }
    return TRUE;
  }
  failed(*h);
  return TRUE;
}

gboolean on_load_failed_tls(WebKitWebView*, char const*, GTlsCertificate*, GTlsCertificateFlags, Hooks* h) {
  failed(*h);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, Hooks*) { webkit_download_cancel(download); }

// Closing the window also clears the stored address, so readers on other threads get none from
// then on.
void on_destroy(GtkWidget*, Hooks* h) {
  if (auto* shell = h->app.shell.get()) shell->page.set_window(false);
}

// The result goes into a JSON string, so each special character gets two backslashes, which JSON
// reads as the one the pattern needs: "a.b" becomes a, two backslashes, a dot, b.
std::string escape_regex(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".*+?^$()[]{}|\\").find(c) != std::string_view::npos) out += "\\\\";
    out += c;
  }
  return out;
}

void gate_saved(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes over the heap copy made in install_hooks, so it is freed on every return.
  std::unique_ptr<std::weak_ptr<Hooks>> weak(static_cast<std::weak_ptr<Hooks>*>(data));
  GError* error = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
  // Drops the reference from webkit_user_content_filter_store_new in install_hooks, held until the
  // save ended.
  g_object_unref(source);
  // The compilation may end after its App (and so its window) is gone.
  auto h = weak->lock();
  if (!filter) {
    // The site is never loaded without the rule list; the navigation's watch then shows "offline".
    g_printerr("corvelle: the window's content rule list was not compiled: %s\n", error ? error->message : "?");
    if (error) g_error_free(error);
    return;
  }
  // The order matters: the filter is added before the waiting loads run, so the first site load
  // already falls under the rules.
  if (h && h->window && !h->window->destroyed()) {
    webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(h->window->view()), filter);
    h->gate_ready = true;
    // Moved out after gate_ready is set: a function that calls when_gate_ready again runs at once
    // and does not grow the list being walked.
    auto waiting = std::move(h->waiting);
    for (auto& fn : waiting) fn();
  }
  webkit_user_content_filter_unref(filter);
}

}  // namespace

// The first rule blocks every top-frame document, and each later one lifts that block for one kind
// of address. ignore-previous-rules acts only on rules before it, so the block must stay first.
std::string gate_rules(url::Url const& site) {
  std::string site_filter = "^" + escape_regex(site.scheme()) + "://" + escape_regex(site.host());
  if (site.port()) site_filter += ":" + std::to_string(*site.port());
  site_filter += "/";
  // The filter is pasted into the JSON as it stands, so it must come already escaped, as
  // escape_regex leaves it.
  auto rule = [](std::string const& filter, char const* action) {
    return "{\"trigger\":{\"url-filter\":\"" + filter +
           "\",\"resource-type\":[\"document\"],\"load-context\":[\"top-frame\"]},\"action\":{\"type\":\"" +
           action + "\"}}";
  };
  return "[" + rule(".*", "block") + "," + rule(site_filter, "ignore-previous-rules") + "," +
         rule("^" + escape_regex(url::builtin_scheme) + "://" + escape_regex(url::builtin_host) + "[/:]",
              "ignore-previous-rules") +
         "," + rule("^about:", "ignore-previous-rules") + "]";
}

void install_hooks(lib::App& app, MainWindow& window) {
  auto hooks = app.attachment<Hooks>();
  Hooks* h = hooks.get();
  // The Hooks belong to the application, not the window, so what an earlier window left is reset
  // before any signal is connected.
  h->window = &window;
  h->gate_ready = false;
  h->waiting.clear();
  h->load_failed = false;
  auto* shell = app.shell.get();
  if (shell) shell->page.set_window(true);

  WebKitWebView* view = window.view();
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), h);
  g_signal_connect(view, "create", G_CALLBACK(on_create), h);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), h);
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), h);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), h);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_load_failed_tls), h);
  g_signal_connect(webkit_web_view_get_context(view), "download-started", G_CALLBACK(on_download_started), h);
  g_signal_connect(window.window(), "destroy", G_CALLBACK(on_destroy), h);

  // Without a shell there is no site origin to build the rules from; the gate stays closed and
  // functions keep waiting.
  if (!shell) return;
  std::string folder = std::string(g_get_user_cache_dir()) + "/" + app.build.app_id + "/content-filters";
  g_mkdir_with_parents(folder.c_str(), 0700);
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder.c_str());
  std::string rules = gate_rules(shell->origin);
  // g_bytes_new copies the text, so the save can go on after rules is gone.
  GBytes* bytes = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(store, "window-gate", bytes, nullptr, gate_saved,
                                       new std::weak_ptr<Hooks>(hooks));
  g_bytes_unref(bytes);
}

// Runs fn inside this call when the gate is open, otherwise from gate_saved. If the rule list
// fails to compile, fn stays in the queue and is not run by that save.
void when_gate_ready(lib::App& app, std::function<void()> fn) {
  auto h = app.attachment<Hooks>();
  if (!h->window) return;  // no hooks, no window to load into
  if (h->gate_ready)
    fn();
  else
    h->waiting.push_back(std::move(fn));
}

void on_page_load(lib::App& app, MainWindow& window, std::optional<url::Url> const& url) {
  auto* shell = app.shell.get();
  if (!shell) return;
  if (url && is_app_page(shell->origin, *url)) {
    // The storefront arrived: the latest requested navigation counts as reached and the pending
    // path is dropped before waiting links are delivered.
    shell->nav_reached.store(shell->nav_requested.load());
    {
      std::lock_guard l(shell->mutex);
      shell->state.pending_path.reset();
    }
    deliver_pending_links(app, *url);
    return;
  }
  if (url && is_builtin_page(*url)) {
    // The built-in page leads on to the site only after the start, with no navigation in flight
    // and the state still "starting". With "offline" or "too_old" it stays, or a failing site
    // would be tried again on each load of this page.
    if (shell->started.load() && shell->nav_in_flight.load() == 0) {
      FallbackStatus status;
      {
        std::lock_guard l(shell->mutex);
        status = shell->state.fallback;
      }
      // The state was copied under the lock, so navigate runs without holding it.
      if (status == FallbackStatus::starting) navigate(app, NavTarget::home);
    }
    return;
  }
  if (url && url->scheme() == "about") return;
  if (!url) {
    // An address the parser cannot read is no page of ours either.
    {
      // Set before the load: when the built-in page finishes, the branch above finds "offline" and
      // does not navigate home.
      std::lock_guard l(shell->mutex);
      shell->state.fallback = FallbackStatus::offline;
    }
    window.load(std::string(url::builtin_index));
    return;
  }
  // A readable address that is neither the storefront, the built-in page nor about: is replaced by
  // the fallback.
  show_fallback_state(app, window, url, FallbackStatus::offline);
}

}  // namespace corvelle::shell
