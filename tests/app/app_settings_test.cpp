// The settings file (strict reading, the exact text written, a save that is whole or not at all), the quiet
// hours, and the start-at-login entry, through the two settings commands.
#include "app_fixture.hpp"

#include "commands/inline_commands.hpp"
#include "host/app_host.hpp"
#include "settings/autostart.hpp"
#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <future>

using namespace corvelle;
using namespace std::chrono_literals;

namespace {

using settings::Stored;

// A refused text and one that gives the defaults look the same here, since a missing result
// becomes Stored{}. A refusal takes the whole text: with quietStart at -5 the good background true
// beside it is lost too.
TEST(AppSettings, TheFileIsReadStrictlyOrNotAtAll) {
  // Expected values stand in the order background, quietStart, quietEnd, which is also the order
  // of the array form. 2000 is kept although it is no minute of a day, while 70000 does not fit
  // sixteen bits and is refused.
  struct Case {
    std::string text;
    Stored expected;
  } cases[] = {
      {R"({"background":true})", {true, {}, {}}},
      {R"( {"zzz":{"a":[1,2,{}]},"background":true,"quietStart":2000} )", {true, 2000, {}}},
      {R"({"quietStart":null,"quietEnd":360})", {false, {}, 360}},
      {R"([true,60,120])", {true, 60, 120}},
      {R"([false])", {false, {}, {}}},
      {R"([])", {}},
      {R"([true,60,120,1])", {}},
      {R"({"background":true,"background":true})", {}},
      {R"({"background":true} x)", {}},
      {R"({"background":true,"quietStart":-5})", {}},
      {R"({"background":true,"quietStart":70000})", {}},
      {R"({"background":true,"quietStart":1.5})", {}},
      {R"({"background":true,"quietStart":1e2})", {}},
      {R"({"background":true,"quietStart":"180"})", {}},
      {R"({"background":null})", {}},
      {R"({"background":1})", {}},
      {R"("background")", {}},
      {"", {}},
      {"\xEF\xBB\xBF{\"background\":true}", {}},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(settings::parse(c.text).value_or(Stored{}), c.expected) << c.text;
  }
  EXPECT_EQ(settings::read_file("/nonexistent/settings.json"), Stored{});
}

// Absent hours are left out instead of being written as null, and no line end follows the closing
// brace. 2000 goes out as it came in: render does not check the range.
TEST(AppSettings, TheWrittenTextIsExact) {
  EXPECT_EQ(settings::render({false, {}, {}}), "{\n  \"background\": false\n}");
  EXPECT_EQ(settings::render({true, 180, 360}), "{\n  \"background\": true,\n  \"quietStart\": 180,\n  \"quietEnd\": 360\n}");
  EXPECT_EQ(settings::render({true, {}, 2000}), "{\n  \"background\": true,\n  \"quietEnd\": 2000\n}");
}

// The two hours stand or fall together: 60 with no end gives 180 and 360, not 60 and 360. 1440 is
// out of range because the minutes of a day run from 0 to 1439. A start after the end, such as
// 1320 to 360, is kept as a span over midnight.
TEST(AppSettings, QuietHours) {
  struct Case {
    std::optional<std::uint16_t> start, end;
    std::uint16_t s, e;
  } cases[] = {{1320, 360, 1320, 360}, {60, {}, 180, 360}, {{}, {}, 180, 360},
               {0, 1440, 180, 360},     {1439, 0, 1439, 0}, {2000, 100, 180, 360}};
  for (auto const& c : cases) {
    auto q = host::quiet_hours_of(Stored{false, c.start, c.end});
    EXPECT_EQ(q.start, c.s);
    EXPECT_EQ(q.end, c.e);
  }
  // Local time: 23:59:59 is minute 1439, 00:00:30 minute 0 (TZ of this process).
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 17;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  // -1 lets mktime find out whether summer time holds; a fixed guess could move the hour by one.
  tm.tm_isdst = -1;
  auto late = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(host::local_minute_of_day(late), 1439);
  EXPECT_EQ(host::local_minute_of_day(late + 31s), 0);
}

struct Answered {
  bool ok;
  std::string json;
};

// Runs one command and blocks until it has answered. No main loop turns during the wait, so it
// suits commands whose answer does not depend on one.
Answered call(lib::App& app, void (*fn)(lib::App&, std::string const&, std::shared_ptr<commands::Reply>),
              std::string args) {
  std::promise<Answered> p;
  auto fut = p.get_future();
  // The callback writes to a promise on this stack frame, and a second answer would make set_value
  // throw, so a command may answer once.
  auto reply = std::make_shared<commands::Reply>([&p](bool ok, std::string json) { p.set_value({ok, json}); });
  fn(app, args, reply);
  reply.reset();
  EXPECT_EQ(fut.wait_for(10s), std::future_status::ready);
  return fut.get();
}

// f is built before the constructor body runs, so its root folder is known when the variable is
// pointed into it. entry has to be worked out after that, or it would name a place outside the
// test's folder.
struct SettingsCommands : ::testing::Test {
  SettingsCommands() {
    ::setenv("XDG_CONFIG_HOME", (f.root / "xdg-config").c_str(), 1);
    entry = settings::Autostart::entry_path(f.app->build.app_id);
  }
  ~SettingsCommands() override { ::unsetenv("XDG_CONFIG_HOME"); }
  apptest::AppFixture f{Stored{false, 180, 360}};
  std::filesystem::path entry;
};

TEST_F(SettingsCommands, SaveTheFileExactlyAndRegisterStartAtLogin) {
  auto path = f.root / "config" / "settings.json";
  EXPECT_EQ(entry, f.root / "xdg-config" / "autostart" / "app.corvelle.desktop.desktop");
  auto r = call(*f.app, commands::cv_settings_get, "[]");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, R"({"background":false,"autostart":false})");
  EXPECT_FALSE(std::filesystem::exists(path));

  r = call(*f.app, commands::cv_settings_set, R"({"background":true,"autostart":true,"other":null})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, R"({"background":true,"autostart":true})");
  // The command named no hours: 180 and 360 come from the settings the fixture started with, so a
  // save must carry over what it was not given.
  EXPECT_EQ(apptest::read_text(path), "{\n  \"background\": true,\n  \"quietStart\": 180,\n  \"quietEnd\": 360\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(apptest::read_text(entry),
            "[Desktop Entry]\nType=Application\nName=Corvelle\nExec=\"/usr/bin/corvelle\" --background\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");

  // A hidden entry is not a registration.
  apptest::write_text(entry, apptest::read_text(entry) + "Hidden=true\n");
  // autostart is answered from the entry file as it stands now, not from what was last set.
  EXPECT_EQ(call(*f.app, commands::cv_settings_get, "null").json, R"({"background":true,"autostart":false})");

  r = call(*f.app, commands::cv_settings_set, R"({"autostart":false})");
  EXPECT_EQ(r.json, R"({"background":true,"autostart":false})");
  EXPECT_FALSE(std::filesystem::exists(entry));

  // Nothing given: nothing written, the state reported.
  std::filesystem::remove(path);
  // background is still true with the file gone, so it is answered from memory.
  EXPECT_EQ(call(*f.app, commands::cv_settings_set, "null").json, R"({"background":true,"autostart":false})");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SettingsCommands, RefusalsChangeNothing) {
  auto path = f.root / "config" / "settings.json";
  struct Case {
    std::string args, json;
  } cases[] = {
      {R"({"background":null})",
       R"({"code":"invalid_args","message":"That request was not understood: invalid type: null, expected a boolean."})"},
      {R"({"autostart":"yes"})",
       R"({"code":"invalid_args","message":"That request was not understood: invalid type: string \"yes\", expected a boolean."})"},
      {R"({"background":true,"background":false})",
       R"({"code":"invalid_args","message":"That request was not understood: duplicate field `background`."})"},
      {R"([true])", R"({"code":"invalid_args","message":"That request was not understood: arguments must be an object."})"},
  };
  // The duplicate is refused although its first value was valid, so nothing may be applied before
  // the whole object has been read.
  for (auto const& c : cases) {
    auto r = call(*f.app, commands::cv_settings_set, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, c.json) << c.args;
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  // A file where the configuration folder should be: the save fails, memory and start at login stay.
  apptest::write_text(f.root / "config", "in the way");
  auto r = call(*f.app, commands::cv_settings_set, R"({"background":true,"autostart":true})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, R"({"code":"error","message":"That setting could not be saved."})");
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(call(*f.app, commands::cv_settings_get, "{}").json, R"({"background":false,"autostart":false})");

  // Start at login that cannot change: a folder where the entry goes.
  std::filesystem::create_directories(entry / "blocker");
  // The folder inside makes entry a directory that is not empty, which a plain remove cannot
  // delete.
  r = call(*f.app, commands::cv_settings_set, R"({"autostart":false})");
  EXPECT_EQ(r.json, R"({"code":"error","message":"Starting at login could not be changed."})");
}

// Two layers of escaping meet here. Inside the quotes a backslash goes before a special character,
// then every backslash is doubled because the line is a string value. So a quote gets two
// backslashes before it, one backslash becomes four, and % is doubled to keep it from being read
// as a field code.
TEST(AppSettingsAutostart, ExecQuotesThePathByTheDesktopEntryRules) {
  struct Case {
    std::string path, exec;
  } cases[] = {
      {"/usr/bin/corvelle", R"("/usr/bin/corvelle" --background)"},
      {"/opt/My Apps/corvelle", R"("/opt/My Apps/corvelle" --background)"},
      {R"(/o/a"b`c$d\e%f/corvelle)", R"("/o/a\\"b\\`c\\$d\\\\e%%f/corvelle" --background)"},
  };
  for (auto const& c : cases) EXPECT_EQ(settings::exec_line(c.path), c.exec) << c.path;
}

}  // namespace
