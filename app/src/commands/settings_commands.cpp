// cv_settings_get and cv_settings_set. Their file work (settings.json and the start-at-login entry) runs in
// call order on one serial line of the blocking pool, so the main loop never waits for a disk and two calls
// never overtake each other; memory changes only after the file was saved.
#include "commands/args.hpp"
#include "handle/errors.hpp"
#include "commands/inline_commands.hpp"
#include "json/writer.hpp"
#include "handle/app.hpp"
#include "shell/tray.hpp"
#include "native/native.hpp"
#include "settings/autostart.hpp"
#include "settings/settings.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace corvelle::commands {

namespace {

struct SettingsSetArgs {
  Arg<bool> background;
  Arg<bool> autostart;
  static constexpr auto json_spec() {
    return json::record<SettingsSetArgs>("SettingsSetArgs", json::defaulted("background", &SettingsSetArgs::background),
                                         json::defaulted("autostart", &SettingsSetArgs::autostart));
  }
};

auto& file_line() {
  static auto strand = boost::asio::make_strand(runtime::blocking_pool());
  return strand;
}

settings::Autostart autostart_of(lib::App& app) {
  return settings::Autostart{settings::Autostart::entry_path(app.build.app_id), app.executable};
}

std::string settings_reply(lib::App& app) {
  bool background = settings::background_enabled(app);
  auto enabled = autostart_of(app).is_enabled();
  json::Writer w;
  w.begin_object();
  w.key("background").boolean(background);
  w.key("autostart").boolean(enabled && *enabled);
  w.end_object();
  return w.take();
}

std::filesystem::path temporary_of(std::filesystem::path const& path) {
  auto tmp = path;
  tmp += ".tmp";  // settings.json -> settings.json.tmp
  return tmp;
}

}  // namespace

void cv_settings_get(lib::App& app, std::string const&, std::shared_ptr<Reply> reply) {
  boost::asio::post(file_line(), [&app, reply] { reply->resolve(settings_reply(app)); });
}

void cv_settings_set(lib::App& app, std::string const& args, std::shared_ptr<Reply> reply) {
  auto read = read_args<SettingsSetArgs>(args);
  if (!read) {
    reply->answer(Answer(read.error()));
    return;
  }
  SettingsSetArgs a = *read;
  boost::asio::post(file_line(), [&app, a, reply] {
    if (a.background.value) {
      bool wanted = *a.background.value;
      auto* s = app.settings.get();
      if (!s) {
        reply->answer(Answer(command_error(core::codes::error, "That setting could not be saved.")));
        return;
      }
      // Only this serial line changes the settings, so the record read here is still the current one when the
      // save ends; the lock is not held across the disk, so the main thread never waits for it, and readers
      // see the last save that finished.
      settings::Stored next = s->snapshot();
      next.background = wanted;
      auto saved = settings::write_file_durably(s->path, temporary_of(s->path), settings::render(next));
      if (!saved) {
        reply->answer(Answer(command_error(core::codes::error, "That setting could not be saved.")));
        return;
      }
      {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->stored = next;
      }
      lib::on_main(app, [&app, wanted] {
        if (auto* t = app.tray()) t->set_visible(wanted);
      });
      native::wake_agent(app);
    }
    if (a.autostart.value) {
      bool wanted = *a.autostart.value;
      auto as = autostart_of(app);
      auto done = wanted ? as.enable() : as.disable();
      if (!done) {
        auto now = as.is_enabled();
        if (!now || *now != wanted) {
          reply->answer(Answer(command_error(core::codes::error, "Starting at login could not be changed.")));
          return;
        }
      }
    }
    reply->resolve(settings_reply(app));
  });
}

}  // namespace corvelle::commands
