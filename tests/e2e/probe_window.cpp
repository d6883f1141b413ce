// A small stand-in desktop program for the end-to-end harness's own tests and the first-page benchmark: one
// GtkWindow (the app's inner size) with one WebKitWebView that opens the puppet storefront through the test
// hosts and CA, with nothing of the app in it. Options:
//   --url URL     what to open (default https://store.corvelle.test/library)
//   --bridge      a minimal page bridge (main world, no origin checks: only for proving the harness) whose
//                 commands are probe_echo, probe_fail, probe_notify, probe_open, probe_reveal, probe_emit,
//                 probe_quit
//   --tray        a notification-area item with the menu "Show Probe", "Quit"
//   --menu        a menu bar: "Probe" > "Say Hello" (the title becomes "Probe hello"), "Hide Window"
//   --dialog      only a GtkMessageDialog with the buttons "Keep" and "Remove"; prints the answer and ends
#include <boost/json.hpp>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace json = boost::json;

namespace {

// Opens one web view on a page and lets that page run native commands. A call to invoke posts JSON
// text to on_message, which has answer do the work and replies with JSON text that settles the
// page's promise. Events go the other way: delivery builds script calls, which reach the listeners
// of that event or, while it has none, a list of the newest 16 payloads. Of 20 unheard payloads
// numbered 0 to 19, 4 to 19 remain, and the first listener takes them all. A handler that throws
// is reported from a timeout, so the remaining handlers still run.
const char* bridge_script = R"JS(
(function () {
  "use strict";
  const listeners = new Map(), waiting = new Map();
  const hand = (h, event, payload) => { try { h({event, payload}); } catch (e) { setTimeout(() => { throw e; }); } };
  Object.defineProperty(window, "__CORVELLE_DELIVER__", {value: (event, payload) => {
    const set = listeners.get(event);
    if (set && set.size) { for (const h of [...set]) hand(h, event, payload); return; }
    const list = waiting.get(event) || [];
    list.push(payload);
    while (list.length > 16) list.shift();
    waiting.set(event, list);
  }});
  const invoke = (command, args) => window.webkit.messageHandlers.probe
    .postMessage(JSON.stringify({command, args: args == null ? {} : args}))
    .then((text) => { const r = JSON.parse(text); if (r.ok) return r.value; throw r.error; });
  const listen = (event, handler) => {
    if (typeof event !== "string" || typeof handler !== "function")
      return Promise.reject(new TypeError("listen(event, handler)"));
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    const kept = waiting.get(event);
    if (kept) { waiting.delete(event); setTimeout(() => kept.forEach((p) => hand(handler, event, p))); }
    return Promise.resolve(() => listeners.get(event).delete(handler));
  };
  Object.defineProperty(window, "__CORVELLE__", {value: Object.freeze({
    core: Object.freeze({invoke}), event: Object.freeze({listen})})});
})();
)JS";

// Both widgets are globals because the GTK signal handlers are captureless lambdas turned into C
// function pointers. They are set before gtk_main, so a command or menu click handled by the loop
// finds them filled.
GtkWidget* window = nullptr;
WebKitWebView* view = nullptr;

// Serializes the payload twice: first to JSON, then that text to a quoted string literal, which
// the page parses again. A payload {"i":0} ends up as JSON.parse("{\"i\":0}"), so quotes inside it
// cannot end the script's literal early. The && guard makes the statement do nothing on a page
// without the bridge script.
std::string delivery(std::string const& event, json::value const& payload) {
  return "window.__CORVELLE_DELIVER__&&window.__CORVELLE_DELIVER__(" + json::serialize(json::value(event)) +
         ",JSON.parse(" + json::serialize(json::value(json::serialize(payload))) + "));";
}

// Runs one command on the main thread and returns its result. The caller reads the returned value
// as the result while ok stays true, and as an error object with code and message once ok is
// false.
json::value answer(std::string const& command, json::object const& args, bool& ok) {
  ok = true;
  // A key that is absent or holds something other than a string reads as an empty string.
  auto text = [&](const char* key) {
    auto* v = args.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  if (command == "probe_echo") return args;
  if (command == "probe_notify") {
    NotifyNotification* n = notify_notification_new(text("summary").c_str(), text("body").c_str(), nullptr);
    notify_notification_show(n, nullptr);
    g_object_unref(n);
    return nullptr;
  }
  if (command == "probe_open") {
    GError* err = nullptr;
    // On failure the error object is built before the GError is freed, because its message belongs
    // to that GError.
    if (!g_app_info_launch_default_for_uri(text("url").c_str(), nullptr, &err)) {
      ok = false;
      json::value e = json::object{{"code", "error"}, {"message", err ? err->message : "failed"}};
      if (err) g_error_free(err);
      return e;
    }
    return nullptr;
  }
  if (command == "probe_reveal") {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    std::string uri = text("uri");
    // The ^as format reads the array up to its null entry, so the terminator has to stay. The
    // final empty string is the call's second argument.
    const char* uris[] = {uri.c_str(), nullptr};
    // Blocks the main loop until the file manager replies, for at most 5000 ms. An error reply or
    // timeout still resolves the page's promise, with the value false instead of true, since ok is
    // left alone.
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                              "org.freedesktop.FileManager1", "ShowItems",
                                              g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    g_object_unref(bus);
    return r != nullptr;
  }
  if (command == "probe_emit") {
    // `count` deliveries of `event`, each payload {"i": index, ...payload}, in one evaluation.
    std::int64_t count = 1;
    // A count that is missing or not an integer means one delivery; zero or a negative count
    // leaves the script empty.
    if (auto* c = args.if_contains("count"); c && c->is_int64()) count = c->as_int64();
    json::object base;
    if (auto* p = args.if_contains("payload"); p && p->is_object()) base = p->as_object();
    std::string script;
    for (std::int64_t i = 0; i < count; ++i) {
      json::object payload = base;
      // Set after the copy of the payload, so the index replaces any "i" the caller sent. A count
      // of 3 gives 0, 1 and 2.
      payload["i"] = i;
      script += delivery(text("event"), payload);
    }
    // The evaluation is only started here and its outcome is ignored, so the command's reply does
    // not wait for the deliveries.
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return nullptr;
  }
  if (command == "probe_quit") {
    // Quitting from an idle callback lets on_message hand over its reply before the main loop
    // ends.
    g_idle_add([](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    return nullptr;
  }
  // Any command not matched above ends here, probe_fail included, which is how a rejected promise
  // is produced on purpose.
  ok = false;
  return json::object{{"code", "probe"}, {"message", "asked to fail: " + command}};
}

// Turns the page's JSON text into a command and replies with an envelope, again as text. Failures
// also travel as a normal reply, {"ok":false,"error":...}; it is the page script that throws the
// error and so rejects the promise.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  boost::system::error_code ec;
  // Parsing with an error code keeps malformed text from throwing; it is answered as a bad
  // request.
  json::value request = json::parse(text ? text : "", ec);
  g_free(text);
  json::object envelope;
  if (ec || !request.is_object()) {
    envelope = {{"ok", false}, {"error", {{"code", "probe"}, {"message", "bad request"}}}};
  } else {
    auto& o = request.as_object();
    // A command that is not a string becomes empty and so falls through to the failing answer.
    // Arguments that are not an object, such as an array, are replaced by an empty one.
    std::string command = o.at("command").is_string() ? std::string(o.at("command").as_string()) : "";
    json::object args = o.at("args").is_object() ? o.at("args").as_object() : json::object{};
    bool ok = true;
    json::value v = answer(command, args, ok);
    envelope = {{"ok", ok}, {ok ? "value" : "error", v}};
  }
  std::string out = json::serialize(envelope);
  JSCValue* r = jsc_value_new_string(jsc_value_get_context(value), out.c_str());
  webkit_script_message_reply_return_value(reply, r);
  g_object_unref(r);
  // TRUE tells WebKit that this handler takes care of the reply.
  return TRUE;
}

// Shows the question in a nested main loop and prints the answer. The response numbers 1 and 2 are
// the ones given to the buttons below; closing the dialog yields another value and prints "none".
// The exit status is 0 in each case, so a caller has to read the output.
int run_dialog() {
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                        "Remove the game from this Tarvel?");
  gtk_window_set_title(GTK_WINDOW(d), "Probe question");
  gtk_dialog_add_button(GTK_DIALOG(d), "Keep", 1);
  gtk_dialog_add_button(GTK_DIALOG(d), "Remove", 2);
  int r = gtk_dialog_run(GTK_DIALOG(d));
  std::printf("answer: %s\n", r == 2 ? "Remove" : r == 1 ? "Keep" : "none");
  std::fflush(stdout);
  return 0;
}

// The notification-area item, made again when it has not registered two seconds after the watcher is there:
// libayatana-appindicator 0.5.92 misses the watcher for good when its answer overtakes the library's own session-bus
// connection at start (the application's icon does the same, see app/src/shell/tray.cpp).
struct TrayItem {
  AppIndicator* item = nullptr;
  // Last state reported by the item's connection-changed signal.
  bool registered = false;
  // Source id of the pending two-second check, or 0 when none is waiting.
  guint check = 0;
  // Counts over the whole run and is not reset when an item registers.
  int remakes = 0;
} tray_item;

// Builds the item and its menu from scratch, for the first time or as a replacement. The old item
// is released and registered is cleared first, so the new one has to report its own connection.
void make_tray_item() {
  auto& t = tray_item;
  if (t.item) g_object_unref(t.item);
  t.registered = false;
  t.item = app_indicator_new("probe", "dialog-information", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  g_signal_connect(t.item, "connection-changed",
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer) { tray_item.registered = connected; }),
                   nullptr);
  app_indicator_set_title(t.item, "Probe");
  GtkWidget* menu = gtk_menu_new();
  // The underscore marks the mnemonic letter; the visible text is "Show Probe".
  GtkWidget* show = gtk_menu_item_new_with_mnemonic("_Show Probe");
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
  g_signal_connect(show, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) {
                     // Presenting also brings back a window that "Hide Window" has hidden.
                     gtk_window_present(GTK_WINDOW(window));
                   }), nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) { gtk_main_quit(); }), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(t.item, GTK_MENU(menu));
  app_indicator_set_status(t.item, APP_INDICATOR_STATUS_ACTIVE);
}

void add_tray() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  make_tray_item();
  // Without a session bus the item stays as made, with no check for registration.
  if (!bus) return;
  // The callback runs whenever the watcher gains an owner, and also soon after this call if it
  // already has one. The watch is kept until the process ends.
  g_bus_watch_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer) {
        // A watcher that reappears while a check is pending does not start a second timer.
        if (tray_item.check) return;
        tray_item.check = g_timeout_add_seconds(2, +[](gpointer) -> gboolean {
          // Cleared because this source is about to be removed; a later appearance of the watcher
          // can then start a new check.
          tray_item.check = 0;
          // The counter moves only when the item is unregistered. It passes at 0, 1 and 2, so
          // there are at most three remakes.
          if (!tray_item.registered && tray_item.remakes++ < 3) make_tray_item();
          return G_SOURCE_REMOVE;
        }, nullptr);
      },
      nullptr, nullptr, nullptr);
  // The name watch holds its own reference to the connection.
  g_object_unref(bus);
}

}  // namespace

int main(int argc, char** argv) {
  std::string url = "https://store.corvelle.test/library";
  bool bridge = false, tray = false, dialog = false, menu = false;
  for (int i = 1; i < argc; ++i) {
    // A trailing --url without a value is ignored, as are unknown options; of several --url
    // options the last one wins.
    if (!std::strcmp(argv[i], "--url") && i + 1 < argc) url = argv[++i];
    else if (!std::strcmp(argv[i], "--bridge")) bridge = true;
    else if (!std::strcmp(argv[i], "--tray")) tray = true;
    else if (!std::strcmp(argv[i], "--dialog")) dialog = true;
    else if (!std::strcmp(argv[i], "--menu")) menu = true;
  }
  gtk_init(&argc, &argv);
  // The dialog replaces the whole window, so the other options have no effect beside it.
  if (dialog) return run_dialog();
  notify_init("probe");

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Probe");
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (bridge) {
    // Connected before the handler name is registered, so no message can arrive with nobody
    // listening. The "probe" detail must match that name and the one the page script posts to.
    g_signal_connect(ucm, "script-message-with-reply-received::probe", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "probe", nullptr);
    // Injected at document start, so the page's own scripts already find the bridge. Frames inside
    // the page do not get it.
    WebKitUserScript* s = webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  }
  // The content manager can be given to a view only at construction, hence g_object_new with the
  // property.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  g_signal_connect(view, "load-failed-with-tls-errors",
                   G_CALLBACK(+[](WebKitWebView*, char* failing, GTlsCertificate*, GTlsCertificateFlags flags,
                                  gpointer) -> gboolean {
                     std::fprintf(stderr, "probe: TLS error %u loading %s\n", unsigned(flags), failing);
                     // FALSE leaves the failure to WebKit's default handling; this handler only
                     // logs it.
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* failing, GError* e, gpointer) -> gboolean {
                     std::fprintf(stderr, "probe: load of %s failed: %s\n", failing, e->message);
                     return FALSE;
                   }),
                   nullptr);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (menu) {
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* top = gtk_menu_item_new_with_mnemonic("_Probe");
    GtkWidget* sub = gtk_menu_new();
    GtkWidget* hello = gtk_menu_item_new_with_label("Say Hello");
    GtkWidget* hide = gtk_menu_item_new_with_label("Hide Window");
    g_signal_connect(hello, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) {
                       gtk_window_set_title(GTK_WINDOW(window), "Probe hello");
                     }), nullptr);
    g_signal_connect(hide, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) { gtk_widget_hide(window); }),
                     nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(sub), hello);
    gtk_menu_shell_append(GTK_MENU_SHELL(sub), hide);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  webkit_web_view_load_uri(view, url.c_str());
  gtk_widget_show_all(window);
  if (tray) add_tray();
  gtk_main();
  return 0;
}
