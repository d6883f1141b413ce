#include "confirm/confirm.hpp"

#include "agent/display_names.hpp"
#include "handle/errors.hpp"
#include "handle/app.hpp"
#include "native/native.hpp"
#include "runtime/sync.hpp"
#include "shell/navigation.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace corvelle::confirm {
namespace {

using Answer = runtime::OneShot<bool>;

constexpr int confirm_response = GTK_RESPONSE_YES;

struct DialogAnswer {
  Answer::Sender sender;
};

void on_response(GtkDialog* dialog, int response, gpointer data) {
  auto* answer = static_cast<DialogAnswer*>(data);
  answer->sender.send(response == confirm_response);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Main thread. The sender lives with the dialog's signal: destroying the dialog without an answer drops it,
// which the waiting command reads as no.
void open_dialog(lib::App& app, Question const& q, Answer::Sender sender) {
  shell::show_main_window(app);
  GtkWindow* owner = nullptr;
  if (auto* w = app.main_window(); w && !w->destroyed()) owner = w->window();
  auto flags = owner ? GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT) : GtkDialogFlags(0);
  // Texts come from outside (Tarvel and game names): always as "%s" arguments, never as a format or markup.
  GtkWidget* dialog = gtk_message_dialog_new(owner, flags, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                             q.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", q.body.c_str());
  // Many window managers draw no title on dialogs: the title is also the dialog's first line.
  gtk_window_set_title(GTK_WINDOW(dialog), q.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), q.cancel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), q.confirm.c_str(), confirm_response);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  auto* answer = new DialogAnswer{std::move(sender)};
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), answer,
                        [](gpointer data, GClosure*) { delete static_cast<DialogAnswer*>(data); },
                        GConnectFlags(0));
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

// Clears the one-question flag when the step that set it ends, however it ends.
class QuestionFlag {
 public:
  explicit QuestionFlag(std::atomic<bool>* flag) : flag_(flag) {}
  QuestionFlag(const QuestionFlag&) = delete;
  QuestionFlag& operator=(const QuestionFlag&) = delete;
  ~QuestionFlag() {
    if (flag_) flag_->store(false);
  }

 private:
  std::atomic<bool>* flag_;
};

core::CoreError cancelled() { return commands::command_error(commands::codes::declined, "Cancelled."); }

}  // namespace

runtime::Task<bool> ask(lib::App& app, Question q) {
  auto [sender, receiver] = Answer::make();
  auto held = std::make_shared<Answer::Sender>(std::move(sender));
  auto open = [&app, q = std::move(q), held] { open_dialog(app, q, std::move(*held)); };
  lib::on_main(app, std::move(open));
  auto answer = co_await receiver.receive();
  co_return answer.value_or(false);
}

runtime::Task<boost::system::result<void, core::CoreError>> confirm_step(lib::App& app, QuestionKind kind,
                                                                          std::string tarvel_key,
                                                                          std::optional<std::string> app_id) {
  auto* native = app.native.get();
  auto* shell = app.shell.get();
  if (!native || !shell) co_return cancelled();
  if (kind == QuestionKind::forget) app_id.reset();
  auto names = co_await agent::display_names(*native->core, std::move(tarvel_key), std::move(app_id));
  if (shell->question_open.exchange(true)) co_return cancelled();
  QuestionFlag flag(&shell->question_open);
  auto q = question(kind, names.game, names.tarvel);
  bool yes = co_await ask(app, std::move(q));
  if (!yes) co_return cancelled();
  co_return boost::system::result<void, core::CoreError>();
}

}  // namespace corvelle::confirm
