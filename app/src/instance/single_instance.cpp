#include "instance/single_instance.hpp"

#include "json/record.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace corvelle::lib {

namespace {

constexpr std::size_t max_handover = 256 * 1024;

struct WireHandover {
  std::vector<std::string> args;
  std::string cwd;
  static constexpr auto json_spec() {
    return json::record<WireHandover>("Handover", json::required("args", &WireHandover::args),
                                      json::required("cwd", &WireHandover::cwd));
  }
};

bool make_private_folder(std::filesystem::path const& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

bool socket_address(std::filesystem::path const& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  auto const& s = path.native();
  if (s.size() + 1 > sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

using Clock = std::chrono::steady_clock;

// The one byte a holder sends back once it has taken a whole hand-over.
constexpr char ack_byte = '+';

// Milliseconds left until `deadline` for poll(): at least 0.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits for `events` on `fd` until `deadline`; false when the time passed first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

enum class Connect { connected, nobody_listens, failed };

// A non-blocking connection to the holder's socket. `nobody_listens` when there is no socket yet or its
// backlog is full: nothing was delivered, so trying again later hands nothing over twice.
Connect connect_to(std::filesystem::path const& sock_path, int& fd, int& error) {
  sockaddr_un addr{};
  error = ENAMETOOLONG;
  if (!socket_address(sock_path, addr)) return Connect::failed;
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = errno;
    return Connect::failed;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return Connect::connected;
  error = errno;
  ::close(fd);
  fd = -1;
  if (error == ENOENT || error == ECONNREFUSED || error == EAGAIN || error == EINTR) return Connect::nobody_listens;
  return Connect::failed;
}

// Sends the whole message on a connected socket, ends the sending side, and waits for the holder's
// acknowledgement until `deadline`. Never sends twice: whatever happens, this connection is the only one.
bool send_and_wait(int fd, std::string const& message, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < message.size()) {
    ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait_for(fd, POLLOUT, deadline)) continue;
    return false;
  }
  ::shutdown(fd, SHUT_WR);
  for (;;) {
    char b = 0;
    ssize_t n = ::recv(fd, &b, 1, 0);
    if (n == 1) return b == ack_byte;
    if (n == 0) return false;  // closed without acknowledging: the holder did not take it
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !wait_for(fd, POLLIN, deadline)) return false;
  }
}

}  // namespace

struct SingleInstance::Conn {
  SingleInstance* owner;
  int fd;
  unsigned watch = 0;
  std::string buffer;
};

std::string write_handover(Handover const& h) { return json::write(WireHandover{h.args, h.cwd}); }

std::optional<Handover> read_handover(std::string_view text) {
  auto r = json::read<WireHandover>(text);
  if (!r) return std::nullopt;
  return Handover{std::move(r->args), std::move(r->cwd)};
}

std::filesystem::path SingleInstance::default_folder(std::string const& app_id) {
  return std::filesystem::path(g_get_user_runtime_dir()) / app_id;
}

boost::system::result<SingleInstance::Acquired, InstanceError> SingleInstance::acquire(
    std::filesystem::path const& folder, Handover const& handover, std::chrono::milliseconds wait) {
  auto unusable = [](std::string text) { return InstanceError{InstanceError::Kind::unusable, std::move(text)}; };
  if (!make_private_folder(folder)) return unusable("the instance folder " + folder.string() + " is not usable");
  auto lock_path = folder / "instance.lock";
  auto sock_path = folder / "instance.sock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return unusable(std::string("the instance lock cannot be opened: ") + std::strerror(errno));
  auto message = write_handover(handover);
  auto deadline = Clock::now() + wait;
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      // Whatever socket is there belongs to a holder that is gone.
      ::unlink(sock_path.c_str());
      sockaddr_un addr{};
      int fd = -1;
      if (socket_address(sock_path, addr)) fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        int e = errno;
        if (fd >= 0) ::close(fd);
        ::close(lock_fd);
        return unusable(std::string("the instance socket cannot be bound: ") + std::strerror(e));
      }
      ::chmod(sock_path.c_str(), 0600);
      return Acquired(std::unique_ptr<SingleInstance>(new SingleInstance(folder, lock_fd, fd)));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int e = errno;
      ::close(lock_fd);
      return unusable(std::string("the instance lock cannot be taken: ") + std::strerror(e));
    }
    // The lock is held: the holder may not listen yet (it is starting, or just ended and the lock is about to
    // be free). Nothing has been sent until a connection stands, so the loop may try again.
    int fd = -1, error = 0;
    auto c = connect_to(sock_path, fd, error);
    if (c == Connect::connected) {
      bool acknowledged = send_and_wait(fd, message, deadline);
      ::close(fd);
      ::close(lock_fd);
      if (acknowledged) return Acquired(HandedOver{});
      return InstanceError{InstanceError::Kind::no_answer, "the running instance did not acknowledge the hand-over"};
    }
    if (c == Connect::failed) {
      ::close(lock_fd);
      return unusable(std::string("the instance socket cannot be reached: ") + std::strerror(error));
    }
    if (Clock::now() >= deadline) {
      ::close(lock_fd);
      return InstanceError{InstanceError::Kind::no_answer, "the running instance does not listen"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SingleInstance::SingleInstance(std::filesystem::path folder, int lock_fd, int listen_fd)
    : folder_(std::move(folder)), lock_fd_(lock_fd), listen_fd_(listen_fd) {}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::listen(std::function<void(Handover)> on_second) {
  on_second_ = std::move(on_second);
  if (listen_fd_ >= 0 && watch_ == 0) {
    watch_ = g_unix_fd_add(listen_fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_accept), this);
  }
}

int SingleInstance::on_accept(int fd, unsigned, void* data) {
  auto* self = static_cast<SingleInstance*>(data);
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) break;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(c);
      continue;
    }
    auto* conn = new Conn{self, c, 0, {}};
    conn->watch = g_unix_fd_add(c, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_readable), conn);
    self->conns_.push_back(conn);
  }
  return G_SOURCE_CONTINUE;
}

int SingleInstance::on_readable(int fd, unsigned, void* data) {
  auto* conn = static_cast<Conn*>(data);
  char buf[8192];
  bool done = false, bad = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      conn->buffer.append(buf, static_cast<std::size_t>(n));
      if (conn->buffer.size() > max_handover) {
        bad = true;
        break;
      }
      continue;
    }
    if (n == 0) done = true;
    else if (errno == EINTR) continue;
    else if (errno != EAGAIN) bad = true;
    break;
  }
  if (!done && !bad) return G_SOURCE_CONTINUE;
  auto* self = conn->owner;
  std::optional<Handover> h;
  if (done && !bad) h = read_handover(conn->buffer);
  // Acknowledged before it is acted on, so a sender that sees the connection close without it knows its start
  // was not taken. A sender that stopped waiting (this process was busy or stopped) does not hear it; its start
  // is acted on all the same, once.
  if (h) ::send(fd, &ack_byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
  self->conns_.erase(std::remove(self->conns_.begin(), self->conns_.end(), conn), self->conns_.end());
  delete conn;
  if (h && self->on_second_) self->on_second_(std::move(*h));
  return G_SOURCE_REMOVE;
}

void SingleInstance::release() {
  if (watch_ != 0) {
    g_source_remove(watch_);
    watch_ = 0;
  }
  for (auto* c : conns_) {
    if (c->watch) g_source_remove(c->watch);
    ::close(c->fd);
    delete c;
  }
  conns_.clear();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink((folder_ / "instance.sock").c_str());
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);  // drops the flock
    lock_fd_ = -1;
  }
}

}  // namespace corvelle::lib
