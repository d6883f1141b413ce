#include "bridge/channel.hpp"

#include "bridge/scripts.hpp"
#include "commands/grants.hpp"
#include "commands/table.hpp"
#include "json/document.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "handle/app.hpp"
#include "shell/window.hpp"

#include <jsc/jsc.h>

namespace corvelle::bridge {

namespace {

// Holds the relay's reply object and its script context until the answer is given, on the main thread. An answer
// that never runs (its App went first) still gives both back, on the main thread where the queued work is dropped.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string id_text;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

void finish(PendingReply& p, bool ok, std::string const& json) {
  auto text = answer_envelope(p.id_text, ok, json);
  JSCValue* v = jsc_value_new_string(p.context, text.c_str());
  webkit_script_message_reply_return_value(p.reply, v);
  g_object_unref(v);
}

std::shared_ptr<commands::Reply> make_reply(lib::App& app, WebKitScriptMessageReply* reply, JSCContext* context,
                                            std::string id_text) {
  auto* p = new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)),
                             std::move(id_text)};
  // A Reply answers exactly once; the answer takes the pending reply over, so whatever thread drops the Reply
  // itself never touches WebKit's objects.
  return std::make_shared<commands::Reply>([&app, p](bool ok, std::string json) {
    std::shared_ptr<PendingReply> owned(p);
    if (lib::is_main_thread()) {
      finish(*owned, ok, json);
    } else {
      lib::on_main(app, [owned, ok, json = std::move(json)] { finish(*owned, ok, json); });
    }
  });
}

// What the checks learn of an address: its origin as WebKit computes it and what kind of page it is. A page's
// calls all come from one address, the same as the window shows, so the last two addresses are kept (main
// thread only) and a call parses none again.
struct AddressFacts {
  std::string url;
  std::string origin;
  commands::PageKind kind;
};

AddressFacts const& facts_of(std::string const& url, std::string const& site_origin) {
  static AddressFacts kept[2];
  static std::string kept_site;
  static unsigned next = 0;
  if (kept_site != site_origin) {
    kept[0] = kept[1] = AddressFacts{};
    kept_site = site_origin;
  }
  for (auto const& k : kept)
    if (!k.url.empty() && k.url == url) return k;
  auto& slot = kept[next++ % 2];
  slot.url = url;
  slot.origin = origin_of(url);
  slot.kind = commands::page_kind(url, site_origin);
  return slot;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, lib::App* app) {
  JSCContext* context = jsc_value_get_context(value);
  std::optional<Envelope> env;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    env = read_envelope(text ? text : "");
    g_free(text);
  }
  if (!env) {
    // Not the relay's form: answer something so nothing waits forever, reveal nothing.
    JSCValue* v = jsc_value_new_string(context, "{\"ok\":false,\"error\":\"not understood\"}");
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
  }
  auto responder = make_reply(*app, reply, context, env->id_text);
  // These refusals reach the page as a plain JSON string.
  auto reject_with = [&](std::string const& text) {
    json::Writer w;
    w.string(text);
    responder->reject(w.take());
    return TRUE;
  };
  // A command name that was not a string names no command: refused as any name without a grant.
  if (!env->cmd_is_name) return reject_with(commands::access_refusal(env->cmd));
  auto* window = app->main_window();
  // The relay's document must be the page the window shows: same origin (never compared by path, which
  // history.pushState changes). A document that is going away, or any other, reaches nothing.
  if (!window) return reject_with(commands::access_refusal(env->cmd));
  // Copied: the second lookup may take the first one's place.
  std::string page_origin = facts_of(window->committed_uri(), app->build.site_origin).origin;
  auto const& caller = facts_of(env->url, app->build.site_origin);
  if (page_origin.empty() || caller.origin != page_origin) {
    return reject_with(commands::access_refusal(env->cmd));
  }
  if (auto refusal = commands::check_access(env->cmd, window->label(), caller.kind)) {
    return reject_with(*refusal);
  }
  std::string name = env->cmd;
  commands::Call call{std::move(env->cmd), std::move(env->args), responder};
  if (!commands::invoke_handler(*app, std::move(call))) reject_with("Command " + name + " not found");
  return TRUE;
}

std::string raw_json(json::NodeRef n) {
  json::Writer w;
  w.value(json::to_value(n));
  return w.take();
}

}  // namespace

std::optional<Envelope> read_envelope(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || doc->root().kind() != json::Kind::object) return std::nullopt;
  Envelope e;
  bool id = false, cmd = false, no_name = false, url = false;
  std::optional<std::string> name;
  e.args = "null";
  for (auto m : doc->root()) {
    auto k = m.key();
    if (k == "id" && m.kind() == json::Kind::number) {
      e.id_text = std::string(m.text());
      id = true;
    } else if (k == "cmd" && m.kind() == json::Kind::string) {
      e.cmd = std::string(m.text());
      cmd = true;
    } else if (k == "cmd" && m.kind() == json::Kind::null) {
      no_name = true;
    } else if (k == "name" && m.kind() == json::Kind::string) {
      name = std::string(m.text());
    } else if (k == "url" && m.kind() == json::Kind::string) {
      e.url = std::string(m.text());
      url = true;
    } else if (k == "args") {
      e.args = raw_json(m);
    }
  }
  if (!cmd && no_name && name) {
    e.cmd = std::move(*name);
    e.cmd_is_name = false;
    cmd = true;
  }
  if (!id || !cmd || !url) return std::nullopt;
  return e;
}

std::string answer_envelope(std::string_view id_text, bool ok, std::string_view json) {
  std::string out = "{\"id\":";
  out += id_text;
  out += ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":";
  out += json;
  out += '}';
  return out;
}

std::string origin_of(std::string_view url) {
  if (url.empty()) return {};
  std::string u(url);
  WebKitSecurityOrigin* o = webkit_security_origin_new_for_uri(u.c_str());
  if (!o) return {};
  char* s = webkit_security_origin_to_string(o);
  std::string out = s ? s : "";
  g_free(s);
  webkit_security_origin_unref(o);
  return out;
}

void install(lib::App& app, WebKitUserContentManager* ucm) {
  std::string world(world_name), handler(handler_name);
  std::string relay(relay_script()), bridge(page_bridge_script());
  WebKitUserScript* r = webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(),
                                                         nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, r);
  webkit_user_script_unref(r);
  WebKitUserScript* b = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, b);
  webkit_user_script_unref(b);
  std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(&on_message), &app);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, handler.c_str(), world.c_str());
}

}  // namespace corvelle::bridge
