#pragma once
// What happens when the user closes the main window.
namespace corvelle::shell {
class MainWindow;
}
namespace corvelle::lib {
class App;

// The close rule: with the background setting on the window hides instead (true: the close is prevented);
// with it off the window closes and the application ends with it (false). Main thread.
bool on_window_close_request(App& app, shell::MainWindow& window);

}  // namespace corvelle::lib
