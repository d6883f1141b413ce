// The page channel in a real window under Xvfb: the bridge's two functions, the relay, the permission check,
// delivery of events, and what a framed page can reach. Pages are loaded with the site's address as their
// base, so no network is involved.
#include "assets/tables.hpp"
#include "app_fixture.hpp"
#include "main_window.hpp"

#include "bridge/channel.hpp"
#include "shell/delivery.hpp"
#include "bridge/scripts.hpp"
#include "host/app_host.hpp"
#include "shell/navigation.hpp"
#include "shell/scheme.hpp"
#include "shell/url_checks.hpp"
#include "shell/window.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>

using namespace corvelle;
using namespace std::chrono_literals;

namespace {

using apptest::pump_until;

// Runs an async function body in the page and gives its result: the body returns a string.
std::string run_js(WebKitWebView* view, std::string const& body) {
  // The callback writes into this local through its data pointer, so the address has to stay good
  // until done is set.
  struct State {
    bool done = false;
    std::string out;
  } st;
  // The text becomes the body of an async function, which is why callers may use await and return
  // at its top level. The null world name selects the page's own script world; in another one the
  // page's globals would not be seen.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* err = nullptr;
        // A script that throws or rejects arrives here as err. On success v is a reference of our
        // own and has to be released.
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (err) {
          // The failure is returned as text, so it shows up in the caller's comparison together
          // with its message.
          s->out = std::string("js error: ") + err->message;
          g_error_free(err);
        } else {
          char* t = jsc_value_to_string(v);
          s->out = t ? t : "";
          g_free(t);
          g_object_unref(v);
        }
        // Set on both paths, after out; a failed script would otherwise keep the wait below going
        // until it gives up.
        s->done = true;
      },
      &st);
  // The result comes in through this thread's main loop, so the wait has to turn that loop;
  // blocking here would keep the callback from running.
  EXPECT_TRUE(pump_until([&] { return st.done; })) << body;
  return st.out;
}

// invoke() as the page calls it: "ok:<json>" or "err:<json>" (an Error as "Error:<name>:<message>").
std::string invoke(WebKitWebView* view, std::string const& command, std::string const& args_js = "undefined") {
  // Both strings are pasted in as JavaScript source, so a command name needs its own quotes inside
  // the C++ string, and 42 or an array can be passed as a name. Results go through JSON.stringify:
  // a null answer reads ok:null, and a rejection with a plain string keeps its quotes after err:.
  return run_js(view, "try { return 'ok:' + JSON.stringify(await window.__CORVELLE__.core.invoke(" + command + ", " +
                          args_js + ")); } catch (e) { return 'err:' + (e instanceof Error ? 'Error:' + e.name + ':' + "
                          "e.message : JSON.stringify(e)); }");
}

// Owns one application with an open main window per test. GTK has to be initialised before the
// first widget is made, so that happens once for the suite, ahead of the constructor.
struct WindowTest : ::testing::Test {
  static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

  WindowTest() {
    lib::mark_main_thread();
    // Stands in for the system's opener: the address is noted and success reported, so no browser
    // starts during the tests.
    f.app->shell.get()->opener = [this](std::string const& url) {
      opened.push_back(url);
      return true;
    };
    context = apptest::open_main_window(*f.app);
  }
  // Members are destroyed after this body, so the window is closed while the application it
  // belongs to still exists.
  ~WindowTest() override { apptest::close_main_window(*f.app); }

  // Dereferences the current main window, so neither this nor view() may be used once a test has
  // set that window to null.
  shell::MainWindow& window() { return *f.app->main_window(); }
  WebKitWebView* view() { return window().view(); }

  // The base address gives the markup the site's origin without a request. Both conditions are
  // needed: a view that has not begun loading is also not loading, and the address alone can be
  // committed before the document is complete. A failed ASSERT leaves this helper, not the test
  // that called it.
  void load_site(std::string const& path = "/library", std::string const& body = "") {
    std::string url = "https://store.corvelle.test" + path;
    webkit_web_view_load_html(view(), ("<!doctype html><html><body>" + body + "</body></html>").c_str(), url.c_str());
    ASSERT_TRUE(pump_until([&] { return window().committed_uri() == url && !webkit_web_view_is_loading(view()); }));
  }
  // Unlike load_site this goes through the window's own load, so the document is the one the
  // application serves.
  void load_builtin() {
    window().load(std::string(shell::builtin_index));
    ASSERT_TRUE(pump_until([&] {
      return window().committed_uri() == shell::builtin_index && !webkit_web_view_is_loading(view());
    }));
  }
  // Delivers a marker that the page shown may have and waits until the page has it: every event queued
  // before it has then been drained.
  void settle(std::string const& marker_event = "test:marker") {
    // Listeners stay for the life of the page and share one counter. A second settle on the same
    // page with the same name would count its marker twice, reach 2 and miss the 1 waited for, so
    // it needs another name.
    run_js(view(), "window.__marks = 0; await window.__CORVELLE__.event.listen('" + marker_event +
                       "', () => { window.__marks++; }); return '';");
    // The marker has to be allowed on the page now shown; with the other gate it would be dropped
    // and the wait would fail.
    auto gate = shell::is_builtin_page(window().committed_uri()) ? bridge::Gate::builtin_or_none
                                                                 : bridge::Gate::app_page;
    bridge::deliver(*f.app, marker_event, "null", gate);
    ASSERT_TRUE(pump_until([&] { return run_js(view(), "return String(window.__marks);") == "1"; }));
  }

  apptest::AppFixture f;
  // Kept so that a test can make a second view in the same web context.
  WebKitWebContext* context = nullptr;
  std::vector<std::string> opened;
};

// Takes one window from the site's origin to the built-in page and checks that the granted
// commands change with it: cv_bridge_info is answered on the first and refused on the second, the
// fallback commands the other way round.
TEST_F(WindowTest, InvokeReachesCommandsByTheOriginOfThePage) {
  load_site();
  EXPECT_EQ(invoke(view(), "'cv_bridge_info'"),
            R"~(ok:{"version":"0.1.31","bridge":1,"platform":"linux","capabilities":["session","discover","pair",)~"
            R"~("pair_code","install","install_remove_first","switch_pieces","launch","stop","remove","settings",)~"
            R"~("open_external","self_update"]})~");
  EXPECT_EQ(invoke(view(), "'fallback_retry'"), R"~(err:"Command fallback_retry not allowed by ACL")~");
  // One letter more than a granted name: names are compared whole. The refusal reads like the one
  // for a command that belongs to the other page.
  EXPECT_EQ(invoke(view(), "'cv_bridge_infos'"), R"~(err:"Command cv_bridge_infos not allowed by ACL")~");
  // A name that is not a string is no name, even where its text is that of a granted command.
  EXPECT_EQ(invoke(view(), "42"), R"~(err:"Command 42 not allowed by ACL")~");
  // An array with one string turns into that same string as text, so a check made after conversion
  // would let it through.
  EXPECT_EQ(invoke(view(), "['cv_bridge_info']"), R"~(err:"Command cv_bridge_info not allowed by ACL")~");
  EXPECT_EQ(invoke(view(), "'cv_open_external'", "['https://a.test/']"),
            R"~(err:{"code":"invalid_args","message":"That request was not understood: arguments must be an object."})~");
  // The clock stands still from here: the built-in page's open below comes within 400 ms of this one however
  // long the page loads take on a loaded machine.
  auto const frozen = std::chrono::steady_clock::now();
  f.app->shell.get()->clock = [frozen] { return frozen; };
  EXPECT_EQ(invoke(view(), "'cv_open_external'", "{url: 'https://a.test/'}"), "ok:null");
  // Exactly one address: the call refused above for its array arguments named the same one and
  // must not have opened it.
  EXPECT_EQ(opened, std::vector<std::string>{"https://a.test/"});
  // This command passes the permission check and is turned down by its own answer, an object with
  // a code, where the check rejects with a plain string.
  EXPECT_EQ(invoke(view(), "'cv_push_state'"),
            R"~(err:{"code":"unsupported","message":"This version of Corvelle cannot do that yet."})~");
  // A path changed by the page itself keeps the page's authority: it is the origin that counts.
  run_js(view(), "history.pushState({}, '', '/somewhere/else?x=1'); return '';");
  // 17 characters reach just past the colon after "background", which leaves the value itself
  // open.
  EXPECT_EQ(invoke(view(), "'cv_settings_get'").substr(0, 17), R"~(ok:{"background":)~");

  load_builtin();
  EXPECT_EQ(invoke(view(), "'cv_bridge_info'"), R"~(err:"Command cv_bridge_info not allowed by ACL")~");
  // The limit on opening is shared between the two pages. With the clock held still no time has
  // passed since the site's open, so this one is turned down with false, which is an answer and
  // not an error.
  EXPECT_EQ(invoke(view(), "'fallback_get_app'"), "ok:false");  // within 400 ms of the open above
  EXPECT_EQ(invoke(view(), "'fallback_state'"),
            R"~(ok:{"state":"starting","version":"0.1.31","site":"store.corvelle.test"})~");
}

TEST_F(WindowTest, ListenKeepsEventsForTheFirstListenerAndHandsThemOutInOrder) {
  load_site();
  // Nobody listens yet, so the page has to keep these. It keeps 16: of the 17 sent the oldest is
  // dropped and 2 to 17 remain.
  for (int i = 1; i <= 17; ++i) bridge::deliver(*f.app, "ev:kept", std::to_string(i));
  // Without this the listener below could be registered before all 17 have arrived, and would get
  // some of them directly.
  settle();
  // The kept events are handed over after listen has resolved, which is why first must still be
  // empty right after the await and why the script then waits 20 ms. They go to the first listener
  // alone. __later keeps both arrays within reach of the scripts that follow on this page.
  EXPECT_EQ(run_js(view(), R"~(
    const L = window.__CORVELLE__.event.listen;
    const first = [], second = [];
    let stopSeen = false;
    const stop = await L('ev:kept', (e) => { first.push(e.payload); if (e.event !== 'ev:kept') first.push('bad'); });
    stopSeen = typeof stop === 'function' && first.length === 0;
    await L('ev:kept', (e) => second.push(e.payload));
    await new Promise((r) => setTimeout(r, 20));
    window.__later = () => [first.slice(), second.slice()];
    return JSON.stringify({stopSeen, first, second});)~"),
            R"~({"stopSeen":true,"first":[2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17],"second":[]})~");
  // With both listeners registered a new event goes to each of them. The slash and the accented
  // letter check that the payload survives its way into the page unchanged.
  bridge::deliver(*f.app, "ev:kept", R"~({"n":"later/é"})~");
  settle("test:marker2");
  EXPECT_EQ(run_js(view(), "return JSON.stringify(window.__later().map((l) => l.slice(-1)));"),
            R"~([[{"n":"later/é"}],[{"n":"later/é"}]])~");

  // One function registered twice is called once per payload; either stop removes it; a throwing handler
  // does not keep the others from their payload.
  EXPECT_EQ(run_js(view(), R"~(
    const L = window.__CORVELLE__.event.listen;
    const got = [];
    const h = (e) => got.push(e.payload);
    const s1 = await L('ev:twice', h);
    await L('ev:twice', h);
    await L('ev:twice', () => { throw new Error('handler failure'); });
    window.__CORVELLE_DELIVER__('ev:twice', 1);
    s1(); s1();
    window.__CORVELLE_DELIVER__('ev:twice', 2);
    let bad;
    try { await L(42, h); } catch (e) { bad = e instanceof TypeError && e.message; }
    return JSON.stringify({got, bad});)~"),
            R"~({"got":[1],"bad":"listen(event, handler)"})~");

  // A second injection changes nothing; the globals cannot be replaced or deleted.
  std::string again(bridge::page_bridge_script());
  // The attempts run in strict mode because a write to a read-only property fails silently outside
  // it. An empty key list means the globals are not enumerable. 17 is the 16 kept events plus the
  // later one, so the earlier listener and its array outlived the second injection.
  EXPECT_EQ(run_js(view(), again + R"~(
    const errors = (function () {
      'use strict';
      const errors = [];
      try { window.__CORVELLE__ = 1; } catch (e) { errors.push(e.name); }
      try { delete window.__CORVELLE_DELIVER__; } catch (e) { errors.push(e.name); }
      try { window.__CORVELLE__.core.invoke = null; } catch (e) { errors.push(e.name); }
      return errors;
    })();
    return JSON.stringify({errors, keys: Object.keys(window).filter((k) => k.startsWith('__CORVELLE')),
                           later: window.__later()[0].length});)~"),
            R"~({"errors":["TypeError","TypeError","TypeError"],"keys":[],"later":17})~");
}

// The built-in page listens while it loads: a state kept for it must not overtake one the application sends
// while the kept ones are still on their way to it, or the page stays on the older state.
TEST_F(WindowTest, AnEventSentWhileKeptOnesAreHandedOverComesAfterThem) {
  load_site();
  // Calling the page's deliver function from the same script puts 'offline' in the gap between
  // listen resolving and the kept 'starting' being handed over. Had it gone straight to the
  // listener, got would begin with 'offline'. The second listener came after both, so its list
  // starts at 'too_old'.
  EXPECT_EQ(run_js(view(), R"~(
    const D = window.__CORVELLE_DELIVER__;
    const got = [], late = [];
    D('ev:order', 'starting');
    await window.__CORVELLE__.event.listen('ev:order', (e) => got.push(e.payload));
    D('ev:order', 'offline');
    await window.__CORVELLE__.event.listen('ev:order', (e) => late.push(e.payload));
    D('ev:order', 'too_old');
    await new Promise((r) => setTimeout(r, 20));
    D('ev:order', 'later');
    return JSON.stringify({got, late});)~"),
            R"~({"got":["starting","offline","too_old","later"],"late":["too_old","later"]})~");
}

// Sends the host's notifications to a storefront page and then to the built-in page, and last with
// no window set.
TEST_F(WindowTest, EventsReachOnlyAStorefrontPage) {
  host::AppHost host(*f.app);
  load_site();
  run_js(view(), R"~(
    window.__got = [];
    for (const n of ['cv:job', 'cv:tarvels', 'cv:tarvel_apps'])
      await window.__CORVELLE__.event.listen(n, (e) => window.__got.push(e));
    return '';)~");
  core::JobProgress p;
  p.job.id = "01J0000000000000000000000J";
  p.job.tarvel_id = "01J0000000000000000000000T";
  p.job.app_id = "01J0000000000000000000000A";
  p.job.status = "downloading";
  p.step = core::InstallStep::downloading;
  host.job_progress(p);
  // The same object is sent again with only the step and the figures changed, so the second event
  // shows step "done" beside a job still "downloading": neither is derived from the other.
  p.step = core::InstallStep::done;
  p.bytes_done = 10;
  p.bytes_total = 20;
  p.remove_first = core::RemoveFirstReason::older_build;
  host.job_progress(p);
  host.tarvels_changed();
  host.tarvel_apps_changed("01J0000000000000000000000T");
  settle();
  // Fields that were not set appear as null instead of being left out, so the page finds the same
  // keys in every job event.
  EXPECT_EQ(run_js(view(), "return JSON.stringify(window.__got);"),
            R"~([{"event":"cv:job","payload":{"job":{"id":"01J0000000000000000000000J","tarvelId":"01J0000000000000000000000T",)~"
            R"~("appId":"01J0000000000000000000000A","buildId":null,"status":"downloading","progress":null,"tarvelMessage":null},"step":"downloading","bytesDone":null,)~"
            R"~("bytesTotal":null,"removeFirst":null}},)~"
            R"~({"event":"cv:job","payload":{"job":{"id":"01J0000000000000000000000J","tarvelId":"01J0000000000000000000000T",)~"
            R"~("appId":"01J0000000000000000000000A","buildId":null,"status":"downloading","progress":null,"tarvelMessage":null},"step":"done","bytesDone":10,)~"
            R"~("bytesTotal":20,"removeFirst":"older_build"}},)~"
            R"~({"event":"cv:tarvels","payload":null},{"event":"cv:tarvel_apps","payload":{"tarvelId":"01J0000000000000000000000T"}}])~");
  EXPECT_FALSE(window().visible());  // all of this reached a hidden window

  // On the built-in page nothing but the gate-free events arrives.
  load_builtin();
  // Loading another document discarded the old listeners and their array, so both are set up
  // again.
  run_js(view(), "window.__got = []; await window.__CORVELLE__.event.listen('cv:tarvels', (e) => window.__got.push(e)); return '';");
  host.tarvels_changed();
  // The marker arriving shows that the event sent before it was dropped and is not merely still on
  // its way.
  settle();
  EXPECT_EQ(run_js(view(), "return JSON.stringify(window.__got);"), "[]");

  // The agent's log lines are redacted like every other.
  host.log("refreshed with Bearer abc.def");
  // Read straight after the call, so the line has to be in the file by the time log returns.
  auto text = apptest::read_text(f.root / "logs" / "corvelle.log");
  EXPECT_NE(text.find(" agent: refreshed with Bearer <redacted>\n"), std::string::npos) << text;

  // Without a window the event is dropped.
  f.app->set_main_window(nullptr);
  host.tarvels_changed();
  // The condition cannot become true: this turns the loop for 50 ms so that work queued by the
  // call above gets its chance to run without a window.
  pump_until([] { return false; }, 50ms);
}

TEST_F(WindowTest, LinksAndTheFallbackStateAreJudgedByThePageShownWhenTheyArrive) {
  // Has to be called again after each page load, since the listeners go with the page.
  auto listen_all = [&] {
    run_js(view(), R"~(
      window.__got = [];
      for (const n of ['cv:deep_link', 'fallback:state'])
        await window.__CORVELLE__.event.listen(n, (e) => window.__got.push(e.event));
      return '';)~");
  };
  // Puts a link straight into the shell's shared state, under its mutex like other access to that
  // state has to be.
  auto pend = [&](std::string link) {
    std::lock_guard l(f.app->shell.get()->mutex);
    f.app->shell.get()->state.pending_links.push_back(std::move(link));
  };
  auto const site_page = *url::parse("https://store.corvelle.test/library");

  // Handed over for a storefront page, arriving at the built-in page: not delivered.
  load_builtin();
  listen_all();
  pend("corvelle://open");
  // site_page is what the caller believes is showing, while the built-in page really is. The
  // decision has to follow the page at the time of arrival.
  shell::deliver_pending_links(*f.app, site_page);
  settle();
  EXPECT_EQ(run_js(view(), "return JSON.stringify(window.__got);"), "[]");

  // Sent while the built-in page showed, arriving at a storefront page: not delivered. A link still is.
  load_site();
  listen_all();
  // The reverse case: the address passed in is the built-in page's, but the site is showing, so
  // this event is dropped while the link after it gets through.
  shell::show_fallback_state(*f.app, window(), *url::parse(std::string(url::builtin_index)),
                             shell::FallbackStatus::offline);
  pend("corvelle://pair");
  shell::deliver_pending_links(*f.app, site_page);
  settle();
  EXPECT_EQ(run_js(view(), "return JSON.stringify(window.__got);"), R"(["cv:deep_link"])");
}

// Builds a view with the bridge script but nothing behind it. invoke must then reject with a clear
// answer instead of leaving the page waiting.
TEST_F(WindowTest, WithoutTheRelayInvokeRejectsAsUnsupported) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string bridge_js(bridge::page_bridge_script());
  // Injected at document start, so the globals exist before the page's own scripts run, and in the
  // top frame alone.
  WebKitUserScript* s = webkit_user_script_new(bridge_js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, s);
  webkit_user_script_unref(s);
  // A new widget carries a floating reference. As this view goes into no container, the reference
  // is sunk here and given back at the end.
  auto* bare = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                              "user-content-manager", ucm, nullptr)));
  g_object_unref(ucm);
  webkit_web_view_load_html(bare, "<!doctype html><p>bare</p>", "https://store.corvelle.test/library");
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(bare); }));
  EXPECT_EQ(invoke(bare, "'cv_bridge_info'"),
            R"~(err:{"code":"unsupported","message":"Corvelle is not there to ask."})~");
  // No message handler was registered with this content manager, so the page has no window.webkit
  // object at all.
  EXPECT_EQ(run_js(bare, "return String(typeof window.webkit);"), "undefined");
  // Destroying comes before dropping our reference, which keeps the object valid during the call.
  gtk_widget_destroy(GTK_WIDGET(bare));
  g_object_unref(bare);
}

TEST_F(WindowTest, AFramedPageFindsNoGlobalsAndReachesNothing) {
  // The frame tries each way in and reports by postMessage, which works across origins.
  // dispatchEvent returns false once a listener has cancelled the event, so taken would be true if
  // anything had accepted the call. A data: document has an origin of its own, so reading
  // parent.document throws.
  std::string frame_doc =
      "<script>"
      "var d = new CustomEvent('corvelle:invoke', {detail: JSON.stringify({id: 1, cmd: 'cv_session_token', args: {}}), "
      "cancelable: true});"
      "var taken = !document.dispatchEvent(d);"
      "var parentDoc; try { parentDoc = typeof parent.document; } catch (e) { parentDoc = 'refused'; }"
      "parent.postMessage(JSON.stringify({bridge: typeof window.__CORVELLE__, deliver: typeof window.__CORVELLE_DELIVER__,"
      " webkit: typeof window.webkit, taken: taken, parentDoc: parentDoc}), '*');"
      "</script>";
  // Escaped in full, because a quote would end the src attribute and a # would cut the address
  // short.
  gchar* encoded = g_uri_escape_string(frame_doc.c_str(), nullptr, FALSE);
  // The listener stands before the iframe in the document, so the frame's message cannot come too
  // early for it.
  std::string body = "<script>window.__frame = null; addEventListener('message', (e) => { window.__frame = e.data; });"
                     "</script><iframe src=\"data:text/html," + std::string(encoded) + "\"></iframe>";
  g_free(encoded);
  load_site("/library", body);
  ASSERT_TRUE(pump_until([&] { return run_js(view(), "return String(window.__frame !== null);") == "true"; }));
  EXPECT_EQ(run_js(view(), "return window.__frame;"),
            R"~({"bridge":"undefined","deliver":"undefined","webkit":"undefined","taken":false,"parentDoc":"refused"})~");
  // The page itself still reaches its commands.
  EXPECT_EQ(invoke(view(), "'cv_bridge_info'").substr(0, 3), "ok:");
}

TEST(AppScheme, TheBuiltInPageRefusesForeignOriginsAndNeverAllowsEveryone) {
  // An absent origin and the text "null" differ: the first is served, while "null", which browsers
  // send for an opaque origin, is refused like a foreign site.
  struct Case {
    std::string method, host, path;
    std::optional<std::string> origin;
    int status;
  } cases[] = {
      {"GET", "localhost", "/index.html", std::nullopt, 200},
      {"GET", "localhost", "/index.html", "corvelle-app://localhost", 200},
      {"GET", "localhost", "/index.html", "https://store.corvelle.test", 403},
      {"GET", "localhost", "/index.html", "null", 403},
      {"GET", "elsewhere", "/index.html", std::nullopt, 404},
      {"POST", "localhost", "/index.html", std::nullopt, 405},
      {"GET", "localhost", "/missing.js", std::nullopt, 200},  // unknown paths get the page's document
  };
  assets::Provider provider(assets::table_default);
  for (auto const& c : cases) {
    // The view points into the case's own string, which outlives the call; an absent origin stays
    // absent instead of becoming empty text.
    std::optional<std::string_view> origin;
    if (c.origin) origin = *c.origin;
    auto r = shell::respond_builtin(provider, c.method, c.host, c.path, origin);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.origin.value_or("-");
    std::map<std::string, std::string> h(r.headers.begin(), r.headers.end());
    // Checked for refusals too: the answer names the built-in page's own origin and does not echo
    // the one that asked. Reading a missing header from the map gives an empty string, so its
    // absence fails the comparison.
    EXPECT_EQ(h["Access-Control-Allow-Origin"], "corvelle-app://localhost");
    EXPECT_EQ(h["X-Content-Type-Options"], "nosniff");
    EXPECT_FALSE(h["Content-Type"].empty());
    EXPECT_FALSE(h["Content-Security-Policy"].empty());
  }
  auto ok = shell::respond_builtin(provider, "GET", "localhost", "/index.html", std::nullopt);
  std::map<std::string, std::string> h(ok.headers.begin(), ok.headers.end());
  EXPECT_NE(h["Content-Security-Policy"].find("connect-src 'none'"), std::string::npos);
}

}  // namespace
