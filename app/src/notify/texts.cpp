/*
 * Turns the core's notices into the title and body of a desktop notification. Names taken from a
 * notice are trimmed first, and an empty or absent one gives way to general wording, so no
 * sentence is left with a gap. Failure messages are folded onto one line and cut by character
 * count. Escaping for markup is a separate step on the finished body, since it depends on the
 * server that will show it.
 */
#include "notify/texts.hpp"

#include "util/utf8.hpp"

#include <glib.h>

#include <memory>
#include <type_traits>
#include <variant>

namespace corvelle::notify {
namespace {

std::string trimmed(std::string_view s) { return std::string(util::utf8::trim(s)); }

std::string tarvel_or_default(std::optional<std::string> const& name) {
  if (name) {
    auto t = trimmed(*name);
    if (!t.empty()) return t;
  }
  return "your Tarvel";
}

}  // namespace

std::string tidy_failure(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  bool pending_blank = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    auto len = util::utf8::decode_at(text, i, cp);
    if (len == 0) {  // a broken byte is kept as the replacement character
      // The length is at least one, so broken input still moves the index on and the loop ends.
      len = std::max<std::size_t>(util::utf8::invalid_length(text, i), 1);
      cp = 0xFFFD;
    }
    i += len;
    if (util::utf8::is_white_space(cp)) {
      // A blank is only remembered here and written ahead of the next visible character, so
      // leading blanks vanish and trailing ones are never written.
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) {
      if (chars == failure_body_chars) return out + "\u2026";
      out.push_back(' ');
      ++chars;
      pending_blank = false;
    }
    // The cut needs a further visible character: a text of exactly 180, even with blanks after it,
    // returns whole, and the 181st brings the ellipsis. The count is of decoded characters, not
    // bytes, so no UTF-8 sequence is split.
    if (chars == failure_body_chars) return out + "\u2026";
    util::utf8::append(out, cp);
    ++chars;
  }
  return out;
}

std::optional<Notification> install_text(core::InstallNotice const& notice) {
  auto game = trimmed(notice.game);
  if (game.empty()) game = "A game";
  auto tarvel = tarvel_or_default(notice.tarvel_name);
  return std::visit(
      [&](auto const& outcome) -> std::optional<Notification> {
        using T = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<T, core::InstallNotice::Installed>) {
          return Notification{game + " is on " + tarvel, "Installed and ready to play."};
        } else if constexpr (std::is_same_v<T, core::InstallNotice::NeedsRemoval>) {
          return Notification{game + " was not installed",
                              "This version can only go on " + tarvel +
                                  " if the game is removed first, which deletes its saved data. Open Corvelle to "
                                  "decide."};
        } else if constexpr (std::is_same_v<T, core::InstallNotice::Failed>) {
          return Notification{game + " was not installed on " + tarvel, tidy_failure(outcome.message)};
        } else {
          return std::nullopt;
        }
      },
      notice.outcome);
}

Notification new_build_text(core::BuildNotice const& notice) {
  auto game = trimmed(notice.game);
  std::string version = notice.version ? trimmed(*notice.version) : std::string();
  std::string title;
  // A version without a game name is not shown. Game "Foo" with version "1.2" gives "Foo 1.2 is
  // ready"; without the version it gives "A new build of Foo is ready".
  if (game.empty()) {
    title = "A new build of a game is ready";
  } else if (!version.empty()) {
    title = game + " " + version + " is ready";
  } else {
    title = "A new build of " + game + " is ready";
  }
  return {std::move(title), "It can be installed on " + tarvel_or_default(notice.tarvel_name) +
                                ". Open Corvelle to update it."};
}

std::string body_for_server(std::string const& body, bool server_reads_markup) {
  if (!server_reads_markup) return body;
  // GLib allocates the escaped copy, so it has to be released with g_free once the string is built
  // from it.
  std::unique_ptr<gchar, decltype(&g_free)> escaped(g_markup_escape_text(body.data(), gssize(body.size())), &g_free);
  return escaped ? std::string(escaped.get()) : std::string();
}

Notification still_running_text() {
  return {"Corvelle is still running",
          "It keeps your games up to date. Open Corvelle again from your applications to show the window."};
}

}  // namespace corvelle::notify
