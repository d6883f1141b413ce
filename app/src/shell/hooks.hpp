#pragma once
// The main window's web-view hooks: what may load in it, what opens outside, what happens when a page loads or
// fails, and no downloads. WebKitGTK's navigation decision cannot tell the top frame from a sub-frame, so the
// top frame is held by a content rule list (documents of the top frame load only from the site's origin and the
// built-in page) and, as a backstop, by the decision on the top frame's response. Main thread only.
#include "url/url.hpp"

#include <functional>
#include <optional>
#include <string>

namespace corvelle::lib {
class App;
}

namespace corvelle::shell {

class MainWindow;

// Connects the hooks to the window's web view and its context and starts compiling the content rule list.
void install_hooks(lib::App& app, MainWindow& window);

// Runs `fn` once the content rule list is in place (at once when it is); site pages load only through here.
void when_gate_ready(lib::App& app, std::function<void()> fn);

// The content rule list: every top-frame document is blocked except those of the site's origin (url-filters
// end in the "/" after the host, so "https://site@evil/" and "https://site.evil/" stay blocked) and of the
// built-in page's origin.
std::string gate_rules(url::Url const& site);

// A page finished loading in the main window (not after a failed load): marks navigations reached and hands
// over pending links on an app page, starts the first navigation from the built-in page at start-up, and sends
// the window to the built-in page ("offline") when anything else loaded.
void on_page_load(lib::App& app, MainWindow& window, std::optional<url::Url> const& url);

}  // namespace corvelle::shell
