#pragma once
// The application's log: "corvelle.log" in the log folder with one older generation "corvelle.1.log". Every
// line is redacted, flattened to one line, trimmed and cut before it reaches the file. Writing never fails
// loudly: a line that cannot be written is lost and the next one tries again.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace corvelle::lib {
class App;
}

namespace corvelle::log {

inline constexpr std::uintmax_t rotate_at = 1024 * 1024;
inline constexpr std::size_t max_chars = 2000;

struct Log {
  explicit Log(std::filesystem::path f) : folder(std::move(f)) {}
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  const std::filesystem::path folder;
  // Guards `fd`: opening, the size check, rotation and the write, so lines never interleave.
  std::mutex mutex;
  int fd = -1;  // the open "corvelle.log", or -1

  std::filesystem::path file() const { return folder / "corvelle.log"; }
  std::filesystem::path previous() const { return folder / "corvelle.1.log"; }
};

// Appends one processed line (or loses it). Any thread.
void write_log_line(Log& log, std::string_view tag, std::string_view message);
void write_log_line(Log& log, std::string_view tag, std::string_view message,
                    std::chrono::system_clock::time_point now);

// Through the application's registered Log; nothing at all before setup registered it.
void write(lib::App& app, std::string_view tag, std::string_view message);

// Pushes what was written to the disk (before the process hands over to a new one).
void flush(Log& log);

// The message as it goes into the file: invalid UTF-8 repaired, redacted, control characters made blanks,
// trimmed, cut at 2000 characters with "…(+N more)".
std::string process_message(std::string_view message);

// "%Y-%m-%d %H:%M:%S%.3f" in local time.
std::string format_time(std::chrono::system_clock::time_point t);

// Whether `text` has more than `count` characters (code points; a byte that is not UTF-8 counts as one).
bool exceeds_chars(std::string_view text, std::size_t count);

}  // namespace corvelle::log
