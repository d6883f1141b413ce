// The built-in page in a real WebKit view under Xvfb, served by the app's own scheme handler and asset table.
// A test user script stands in for the bridge (window.__CORVELLE__): it records the commands the page calls and
// lets the test answer them and send events in any order.
#include "assets/tables.hpp"
#include "main_window.hpp"
#include "shell/scheme.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The stand-in bridge: invoke() parks each call in __calls and returns a promise the test settles through
// __answer(i, value) or __fail(i); listen() keeps handlers in __listeners.
constexpr char const* stand_in_bridge = R"JS(
(function () {
  var calls = [], listeners = {};
  window.__calls = calls;
  window.__listeners = listeners;
  window.__answer = function (i, v) { calls[i].resolve(v); };
  window.__fail = function (i) { calls[i].reject({ code: 'error', message: 'no' }); };
  window.__send = function (event, payload) {
    (listeners[event] || []).forEach(function (h) { h({ event: event, payload: payload }); });
  };
  window.__CORVELLE__ = Object.freeze({
    core: Object.freeze({ invoke: function (command, args) {
      return new Promise(function (resolve, reject) {
        calls.push({ command: command, args: args, resolve: resolve, reject: reject });
      });
    } }),
    event: Object.freeze({ listen: function (event, handler) {
      (listeners[event] = listeners[event] || []).push(handler);
      return Promise.resolve(function () {});
    } })
  });
})();
)JS";

using corvelle::apptest::pump_until;

class Page : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  void open(bool with_bridge) {
    context_ = webkit_web_context_new_ephemeral();
    corvelle::shell::register_builtin_scheme(context_, corvelle::assets::table_default);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (with_bridge) {
      WebKitUserScript* s = webkit_user_script_new(stand_in_bridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, s);
      webkit_user_script_unref(s);
    }
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm,
                                         nullptr));
    g_object_unref(ucm);
    window_ = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window_), 900, 640);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    bool finished = false;
    auto id = g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, bool* f) {
                                 if (e == WEBKIT_LOAD_FINISHED) *f = true;
                               }), &finished);
    webkit_web_view_load_uri(view_, "corvelle-app://localhost/index.html");
    pump_until([&] { return finished; });
    g_signal_handler_disconnect(view_, id);
    ASSERT_TRUE(finished);
  }

  void TearDown() override {
    if (window_) gtk_widget_destroy(window_);
    if (context_) g_object_unref(context_);
  }

  // The JSON of what `body` returns (it may await).
  std::string js(std::string const& body) {
    struct Out {
      bool done = false;
      std::string json;
    } out;
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          auto* o = static_cast<Out*>(data);
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
          if (v) {
            char* j = jsc_value_to_json(v, 0);
            o->json = j ? j : "undefined";
            g_free(j);
            g_object_unref(v);
          } else {
            o->json = std::string("error: ") + (err ? err->message : "?");
            if (err) g_error_free(err);
          }
          o->done = true;
        },
        &out);
    pump_until([&] { return out.done; });
    return out.json;
  }

  // Waits until `condition` (a JS expression) holds in the page.
  bool eventually(std::string const& condition) {
    auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      if (js("return !!(" + condition + ");") == "true") return true;
      pump_until([] { return false; }, 20ms);
    }
    return false;
  }

  std::string state() { return js("return document.querySelector('.stage').dataset.state;"); }
  std::string visible_buttons() {
    return js("return [...document.querySelectorAll('button')].filter(b => !b.hidden)"
              ".map(b => b.textContent + (b.disabled ? ' (disabled)' : '')).join(', ');");
  }

  void screenshot(char const* name) {
    char const* dir = std::getenv("CORVELLE_SCREENSHOT_DIR");
    if (!dir) return;
    struct Out {
      bool done = false;
    } out;
    std::string path = std::string(dir) + "/" + name + ".png";
    struct Ctx {
      Out* out;
      std::string path;
    } ctx{&out, path};
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          auto* c = static_cast<Ctx*>(data);
          if (cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr)) {
            cairo_surface_write_to_png(s, c->path.c_str());
            cairo_surface_destroy(s);
          }
          c->out->done = true;
        },
        &ctx);
    pump_until([&] { return out.done; });
  }

  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

TEST_F(Page, WithoutABridgeShowsOfflineWithTheSiteHost) {
  open(false);
  ASSERT_TRUE(eventually("document.querySelector('.stage').dataset.state === 'offline'"));
  EXPECT_EQ(visible_buttons(), "\"Try again\"");
  EXPECT_EQ(js("return document.querySelector('.small-print').textContent;"), "\"corvelle.app\"");
  EXPECT_EQ(js("return document.querySelector('[data-for=offline] h1').textContent;"), "\"Can’t reach Corvelle\"");
  // The focus rule: nothing had the focus, so the primary button has it now.
  EXPECT_EQ(js("return document.activeElement.dataset.action + '/' + document.activeElement.dataset.for;"),
            "\"retry/offline\"");
  screenshot("offline");
}

TEST_F(Page, AnswersEventsAndButtonsInTheirOrder) {
  open(true);
  ASSERT_TRUE(eventually("window.__calls.length === 1"));
  EXPECT_EQ(js("return window.__calls[0].command + ' ' + JSON.stringify(window.__calls[0].args);"),
            "\"fallback_state undefined\"");
  EXPECT_EQ(state(), "\"starting\"");
  EXPECT_EQ(visible_buttons(), "\"\"");
  screenshot("starting");

  // An event before the answer wins; the later answer is ignored.
  js("window.__send('fallback:state', {state: 'offline', version: '0.1.31', site: 'corvelle.app'}); return 0;");
  EXPECT_EQ(state(), "\"offline\"");
  js("window.__answer(0, {state: 'starting', version: '9.9.9', site: 'x'}); return 0;");
  pump_until([] { return false; }, 100ms);
  EXPECT_EQ(state(), "\"offline\"");
  EXPECT_EQ(js("return document.querySelector('[data-fill=version]').textContent;"), "\"0.1.31\"");

  // Try again: the button is disabled until the next state, which shows starting with no button.
  js("document.querySelector('button[data-for=offline]').click(); return 0;");
  ASSERT_TRUE(eventually("window.__calls.length === 2"));
  EXPECT_EQ(js("return window.__calls[1].command;"), "\"fallback_retry\"");
  EXPECT_EQ(visible_buttons(), "\"Try again (disabled)\"");
  js("document.querySelector('button[data-for=offline]').click(); return 0;");  // a disabled button does nothing
  EXPECT_EQ(js("return window.__calls.length;"), "2");
  js("window.__send('fallback:state', {state: 'starting'}); return 0;");
  EXPECT_EQ(state(), "\"starting\"");
  EXPECT_EQ(visible_buttons(), "\"\"");
  EXPECT_EQ(js("return getComputedStyle(document.querySelector('.actions')).minHeight;"), "\"44px\"");
  EXPECT_EQ(js("return getComputedStyle(document.querySelector('.mark-lift')).animationName;"), "\"lift\"");

  // too_old: two buttons, "Get the new version" takes the focus; it stays enabled when pressed.
  js("document.activeElement.blur(); window.__send('fallback:state', {state: 'too_old', version: '0.1.31'});"
     "return 0;");
  EXPECT_EQ(visible_buttons(), "\"Get the new version, Try again\"");
  EXPECT_EQ(js("return document.activeElement.textContent;"), "\"Get the new version\"");
  js("document.activeElement.click(); return 0;");
  ASSERT_TRUE(eventually("window.__calls.length === 3"));
  EXPECT_EQ(js("return window.__calls[2].command;"), "\"fallback_get_app\"");
  EXPECT_EQ(visible_buttons(), "\"Get the new version, Try again\"");
  js("window.__fail(2); return 0;");
  js("document.querySelector('.button-quiet').click(); return 0;");
  EXPECT_EQ(visible_buttons(), "\"Get the new version, Try again (disabled)\"");
  // The small print: the host, " · ", the version.
  EXPECT_EQ(js("return getComputedStyle(document.querySelector('[data-fill=version]'), '::before').content;"),
            "\"\\\" · \\\"\"");
  screenshot("too_old");

  // Unknown states render as offline; a payload without strings keeps the texts.
  js("window.__send('fallback:state', {state: 'exploded', version: 7}); return 0;");
  EXPECT_EQ(state(), "\"offline\"");
  EXPECT_EQ(js("return document.querySelector('[data-fill=version]').textContent;"), "\"0.1.31\"");
}

TEST_F(Page, ARefusedFirstQuestionRendersOffline) {
  open(true);
  ASSERT_TRUE(eventually("window.__calls.length === 1"));
  js("window.__fail(0); return 0;");
  ASSERT_TRUE(eventually("document.querySelector('.stage').dataset.state === 'offline'"));
}

TEST_F(Page, NoMenuNoDropNoSelectionAndNoInlineScript) {
  open(true);
  EXPECT_EQ(js("return [new MouseEvent('contextmenu', {cancelable: true, bubbles: true}),"
               "        new DragEvent('dragover', {cancelable: true, bubbles: true}),"
               "        new DragEvent('drop', {cancelable: true, bubbles: true})]"
               "  .map(e => (document.body.dispatchEvent(e), e.defaultPrevented)).join();"),
            "\"true,true,true\"");
  EXPECT_EQ(js("return getComputedStyle(document.body).webkitUserSelect;"), "\"none\"");
  // The document's policy blocks an inline script.
  js("var s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
     "document.body.appendChild(s); return 0;");
  EXPECT_EQ(js("return typeof window.__inline;"), "\"undefined\"");
}

TEST_F(Page, FontsAndTokensLoad) {
  open(true);
  EXPECT_EQ(js("return getComputedStyle(document.documentElement).getPropertyValue('--purple').trim();"),
            "\"#7815FF\"");
  EXPECT_EQ(js("return getComputedStyle(document.body).backgroundColor;"), "\"rgb(255, 254, 241)\"");
  EXPECT_EQ(js("await document.fonts.ready;"
               "var faces = ['800 32px \"Marl Slate\"', '400 17px \"Marl Slate\"', '400 17px \"Gabarito\"',"
               "  '400 17px \"Instrument Sans\"', '400 12px \"IBM Plex Mono\"'];"
               "var loaded = await Promise.all(faces.map(f => document.fonts.load(f)));"
               "return loaded.map(l => l.length).join();"),
            "\"1,1,1,1,1\"");
}

TEST_F(Page, ReducedMotionStopsTheMark) {
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  open(true);
  // WebKitGTK takes reduced motion from GTK's animation setting.
  EXPECT_EQ(js("return matchMedia('(prefers-reduced-motion: reduce)').matches;"), "true");
  EXPECT_EQ(state(), "\"starting\"");
  EXPECT_EQ(js("return getComputedStyle(document.querySelector('.mark-lift')).animationName;"), "\"none\"");
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", TRUE, nullptr);
}

}  // namespace
