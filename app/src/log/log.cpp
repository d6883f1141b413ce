/*
 * Appends finished lines to a size-limited log file. write() finds the application's Log and
 * passes it to write_log_line(), which builds the whole line first, then under the mutex opens the
 * file if needed, rotates it when it is large enough and writes. log.fd carries the open state
 * between calls: -1 means the next line opens the file again.
 */
#include "log/log.hpp"

#include "handle/app.hpp"
#include "util/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace corvelle::log {

namespace {

// Folders the log makes are private to the user, and so is the file.
int open_file(Log& log) {
  if (util::make_private_folders(log.folder)) return -1;
  int fd = ::open(log.file().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  // The mode given to open counts only for a new file, so an existing one with group or other bits
  // is narrowed here.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  return fd;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // disk full or worse: the rest of the line is lost
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string format_time(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // The remainder takes the sign of the count, so a time before the epoch can give -1, which
  // becomes 999.
  if (ms < 0) ms += 1000;
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

Log::~Log() {
  if (fd >= 0) ::close(fd);
}

void write_log_line(Log& log, std::string_view tag, std::string_view message) {
  write_log_line(log, tag, message, std::chrono::system_clock::now());
}

void write_log_line(Log& log, std::string_view tag, std::string_view message,
                    std::chrono::system_clock::time_point now) {
  std::string line = format_time(now);
  line += ' ';
  line += tag;
  line += ": ";
  line += process_message(message);
  line += '\n';

  std::lock_guard<std::mutex> lock(log.mutex);
  if (log.fd < 0) log.fd = open_file(log);
  if (log.fd < 0) return;
  struct stat st {};
  // Tested before the write, so the file can pass the limit by one line: at 1048575 bytes the line
  // still goes in, and the next one rotates.
  if (::fstat(log.fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) >= rotate_at) {
    ::close(log.fd);
    log.fd = -1;
    ::rename(log.file().c_str(), log.previous().c_str());  // a failure keeps appending to the same file
    log.fd = open_file(log);
    if (log.fd < 0) return;
  }
  write_all(log.fd, line);
}

void write(lib::App& app, std::string_view tag, std::string_view message) {
  if (auto* l = app.log.get()) write_log_line(*l, tag, message);
}

void flush(Log& log) {
  std::lock_guard<std::mutex> lock(log.mutex);
  if (log.fd >= 0) ::fdatasync(log.fd);
}

}  // namespace corvelle::log
