#pragma once
// Which page the main window shows, as its hooks last saw it: the URL of the document that committed (following
// same-document changes), kept parsed. Written on the main thread, read from any thread (navigation tasks,
// event writers).
#include "url/url.hpp"

#include <mutex>
#include <optional>

namespace corvelle::shell {

class CurrentPage {
 public:
  // The main window exists (set when its hooks are installed, cleared when it is destroyed).
  void set_window(bool open) {
    std::lock_guard l(mu_);
    window_ = open;
    if (!open) url_.reset();
  }
  void set_url(std::optional<url::Url> u) {
    std::lock_guard l(mu_);
    url_ = std::move(u);
  }
  bool window_open() const {
    std::lock_guard l(mu_);
    return window_;
  }
  // None when there is no window, no page committed yet, or its address could not be read.
  std::optional<url::Url> url() const {
    std::lock_guard l(mu_);
    return window_ ? url_ : std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  bool window_ = false;
  std::optional<url::Url> url_;
};

}  // namespace corvelle::shell
