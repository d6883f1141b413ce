// Confirmation questions: their texts, the real GTK dialog under Xvfb and how each way of leaving it answers,
// and the one-question-at-a-time rule of the shared step.
#include "app_fixture.hpp"
#include "main_window.hpp"

#include "confirm/confirm.hpp"
#include "kit/test_core.hpp"
#include "native/native.hpp"
#include "runtime/sync.hpp"
#include "tarvel/known.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

using namespace corvelle;
using namespace std::chrono_literals;
using confirm::QuestionKind;
namespace known = corvelle::tarvel::known;

namespace {

TEST(ConfirmQuestion, TextsAndNames) {
  struct Case {
    QuestionKind kind;
    std::optional<std::string> game, tarvel;
    std::string title, confirm;
  };
  Case cases[] = {
      {QuestionKind::remove, std::nullopt, "  Living room ", "Remove this game from Living room?", "Remove"},
      {QuestionKind::remove, "Moss", "Den", "Remove Moss from Den?", "Remove"},
      {QuestionKind::remove_and_install, std::nullopt, std::nullopt, "Remove this game from your Tarvel first?",
       "Remove and install"},
      {QuestionKind::remove_and_install, " ", "\u00a0", "Remove this game from your Tarvel first?",
       "Remove and install"},
      {QuestionKind::forget, "Moss", "   ", "Forget this Tarvel on this computer?", "Forget"},
      {QuestionKind::forget, std::nullopt, "Den", "Forget Den on this computer?", "Forget"},
  };
  for (auto const& c : cases) {
    auto q = confirm::question(c.kind, c.game, c.tarvel);
    EXPECT_EQ(q.title, c.title);
    EXPECT_EQ(q.confirm, c.confirm);
    EXPECT_EQ(q.cancel, "Cancel");
  }
  EXPECT_EQ(confirm::question(QuestionKind::remove, {}, {}).body,
            "Its saved data on the Tarvel will be deleted. This cannot be undone.");
  EXPECT_EQ(confirm::question(QuestionKind::remove_and_install, {}, {}).body,
            "Installing this version means removing the game first, which deletes its saved data on the Tarvel. "
            "This cannot be undone.");
  EXPECT_EQ(confirm::question(QuestionKind::forget, {}, {}).body,
            "Corvelle will not be able to install to it from this computer until you pair again. Nothing on the "
            "Tarvel changes.");
}

using apptest::open_dialogs;
using apptest::pump_until;

std::string text_property(GtkMessageDialog* d, char const* name) {
  gchar* v = nullptr;
  g_object_get(d, name, &v, nullptr);
  std::string out = v ? v : "";
  g_free(v);
  return out;
}

std::string button_label(GtkMessageDialog* d, int response) {
  auto* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), response);
  return b ? gtk_button_get_label(GTK_BUTTON(b)) : "";
}

struct ConfirmDialog : ::testing::Test {
  static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

  ConfirmDialog() {
    lib::mark_main_thread();
    apptest::open_main_window(*f.app);
    auto native = std::make_shared<native::Native>();
    native->core = tc.core_ptr();
    f.app->native.set(native);
  }
  ~ConfirmDialog() override { apptest::close_main_window(*f.app); }

  // Starts a task on the application's runtime; its answer lands in `out`.
  template <class T>
  void start(runtime::Task<T> task, std::optional<T>& out, std::atomic<bool>& done) {
    auto run = [](runtime::Task<T> t, std::optional<T>& o, std::atomic<bool>& d) -> runtime::Task<void> {
      o.emplace(co_await std::move(t));
      d = true;
    };
    runtime::spawn(f.app->executor(), run(std::move(task), out, done));
  }

  GtkMessageDialog* wait_dialog(std::size_t count = 1) {
    EXPECT_TRUE(pump_until([&] { return open_dialogs().size() >= count; }));
    auto all = open_dialogs();
    return all.size() >= count ? all.back() : nullptr;
  }

  bool question_open() { return f.app->shell.get()->question_open.load(); }

  apptest::AppFixture f;
  kit::TestCore tc;
};

TEST_F(ConfirmDialog, OnlyTheConfirmButtonSaysYes) {
  struct Case {
    char const* what;
    std::function<void(GtkMessageDialog*)> act;
    bool yes;
  };
  Case cases[] = {
      {"confirm", [](auto* d) { gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_YES))); }, true},
      {"cancel", [](auto* d) { gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL))); }, false},
      // What Escape does on a dialog.
      {"escape", [](auto* d) { g_signal_emit_by_name(d, "close"); }, false},
      // What Return does: the default response, which is Cancel.
      {"return", [](auto* d) { gtk_window_activate_default(GTK_WINDOW(d)); }, false},
      {"window closed", [](auto* d) { gtk_window_close(GTK_WINDOW(d)); }, false},
      {"destroyed", [](auto* d) { gtk_widget_destroy(GTK_WIDGET(d)); }, false},
  };
  for (auto const& c : cases) {
    std::optional<bool> answer;
    std::atomic<bool> done{false};
    start(confirm::ask(*f.app, confirm::question(QuestionKind::remove, "Moss <b>&", "Den")), answer, done);
    auto* d = wait_dialog();
    ASSERT_TRUE(d) << c.what;
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(d)), std::string("Remove Moss <b>& from Den?"));
    EXPECT_EQ(text_property(d, "text"), "Remove Moss <b>& from Den?");
    EXPECT_EQ(text_property(d, "secondary-text"),
              "Its saved data on the Tarvel will be deleted. This cannot be undone.");
    EXPECT_EQ(button_label(d, GTK_RESPONSE_YES), "Remove");
    EXPECT_EQ(button_label(d, GTK_RESPONSE_CANCEL), "Cancel");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), f.app->main_window()->window());
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(d)));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(f.app->main_window()->window()))) << "brought forward";
    c.act(d);
    ASSERT_TRUE(pump_until([&] { return done.load(); })) << c.what;
    EXPECT_EQ(*answer, c.yes) << c.what;
    ASSERT_TRUE(pump_until([&] { return open_dialogs().empty(); })) << c.what;
  }
}

TEST_F(ConfirmDialog, OneQuestionAtATime) {
  auto fp = std::string(64, 'a');
  known::KnownList list = {known::KnownTarvel{fp, "  Living room ", {}, {}, "127.0.0.9:8843", 5, "01TARVEL"}};
  ASSERT_TRUE(known::KnownTarvels::save(tc.core().known_path, list));

  using Step = boost::system::result<void, core::CoreError>;
  std::optional<Step> first, second;
  std::atomic<bool> first_done{false}, second_done{false};
  start(confirm::confirm_step(*f.app, QuestionKind::forget, fp, std::nullopt), first, first_done);
  auto* d = wait_dialog();
  ASSERT_TRUE(d);
  EXPECT_EQ(text_property(d, "text"), "Forget Living room on this computer?");
  EXPECT_TRUE(question_open());

  start(confirm::confirm_step(*f.app, QuestionKind::forget, "01TARVEL", std::nullopt), second, second_done);
  ASSERT_TRUE(pump_until([&] { return second_done.load(); }));
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().code, "declined");
  EXPECT_EQ(second->error().message, "Cancelled.");
  EXPECT_EQ(open_dialogs().size(), 1u);
  EXPECT_TRUE(question_open()) << "a declined step leaves the holder's flag alone";

  gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_YES)));
  ASSERT_TRUE(pump_until([&] { return first_done.load(); }));
  EXPECT_TRUE(*first);
  EXPECT_FALSE(question_open());
}

TEST_F(ConfirmDialog, ADroppedCommandFreesTheQuestion) {
  runtime::Signal drop;
  std::optional<runtime::Raced<boost::system::result<void, core::CoreError>>> raced;
  std::atomic<bool> done{false};
  start(runtime::race(confirm::confirm_step(*f.app, QuestionKind::forget, "nobody", std::nullopt), std::nullopt,
                      &drop),
        raced, done);
  auto* old_dialog = wait_dialog();
  ASSERT_TRUE(old_dialog);
  ASSERT_TRUE(question_open());
  drop.set();
  ASSERT_TRUE(pump_until([&] { return done.load(); }));
  EXPECT_EQ(raced->end, runtime::RaceEnd::cancelled);
  EXPECT_FALSE(question_open());

  // A new question opens while the old dialog is still up; the old one's answer goes nowhere.
  std::optional<bool> answer;
  std::atomic<bool> answered{false};
  start(confirm::ask(*f.app, confirm::question(QuestionKind::forget, {}, {})), answer, answered);
  ASSERT_TRUE(pump_until([&] { return open_dialogs().size() == 2; }));
  GtkMessageDialog* new_dialog = nullptr;
  for (auto* d : open_dialogs())
    if (d != old_dialog) new_dialog = d;
  ASSERT_TRUE(new_dialog);
  gtk_button_clicked(
      GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(old_dialog), GTK_RESPONSE_YES)));
  pump_until([] { return false; }, 100ms);
  EXPECT_FALSE(answered.load());
  gtk_button_clicked(
      GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(new_dialog), GTK_RESPONSE_CANCEL)));
  ASSERT_TRUE(pump_until([&] { return answered.load(); }));
  EXPECT_FALSE(*answer);
}

}  // namespace
