#pragma once
// Asking the user before a command deletes something: a native yes/no dialog over the main window, one
// question at a time in the whole process.
#include "confirm/question.hpp"
#include "error/error.hpp"
#include "runtime/runtime.hpp"

#include <boost/system/result.hpp>

#include <optional>
#include <string>

namespace corvelle::lib {
class App;
}

namespace corvelle::confirm {

// Shows the question and waits for the user without blocking a thread. Yes only when the confirm button was
// pressed; Cancel, Escape, closing or destroying the dialog, or a main loop that has ended, all count as no.
// The dialog is made on the main thread, modal to the main window when there is one, with Cancel as its
// default, so Return alone never confirms a deletion.
runtime::Task<bool> ask(lib::App& app, Question q);

// The step the deleting commands share: gathers the names (the Tarvel by its key, the game by its id when
// given), then asks, unless another question is open. Success means the user said yes; otherwise `declined`
// "Cancelled.". The one-question flag is cleared when the answer comes, or when the waiting task is destroyed.
runtime::Task<boost::system::result<void, core::CoreError>> confirm_step(lib::App& app, QuestionKind kind,
                                                                          std::string tarvel_key,
                                                                          std::optional<std::string> app_id);

}  // namespace corvelle::confirm
