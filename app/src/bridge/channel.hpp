#pragma once
// The native end of the page channel: the relay's messages arrive here on the main thread, are checked
// (the relay's document must be the page the window shows, by origin; then the command's grant for that page)
// and handed to the invoke handler; the answer goes back to the relay, which resolves the page's promise.
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

namespace corvelle::lib {
class App;
}

namespace corvelle::bridge {

// Adds the relay (private world, added first) and the page bridge (main world), both top frame only at
// document start, and registers the reply-capable handler in the private world only.
void install(lib::App& app, WebKitUserContentManager* ucm);

// The request the relay posts: {"id": number, "cmd": text, "args": any, "url": text}, or, for a command name
// that was not a string, "cmd": null and the name's text in "name".
struct Envelope {
  double id = 0;
  std::string id_text;  // the id as written, echoed in the answer
  std::string cmd;
  bool cmd_is_name = true;  // false: the page's name was no string; `cmd` holds its text, for the refusal only
  std::string args;  // JSON text
  std::string url;
};
std::optional<Envelope> read_envelope(std::string_view text);

// The answer the relay hands back to the bridge: {"id":…,"ok":true,"value":…} or {"id":…,"ok":false,"error":…}.
std::string answer_envelope(std::string_view id_text, bool ok, std::string_view json);

// The origin of an address as WebKit computes it ("scheme://host[:port]"); empty when it has none.
std::string origin_of(std::string_view url);

}  // namespace corvelle::bridge
