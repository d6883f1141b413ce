/*
 * Takes a file lock to settle which process is the holder, and lets later ones pass their
 * arguments to it over a Unix socket. acquire() either wins the lock and binds the socket or acts
 * as a client through hand_over(). Clients can connect as soon as acquire() has the socket
 * listening, but they wait in its backlog until listen() puts it on the GLib main loop. From then
 * on on_accept() makes a Conn for a peer, on_readable() gathers its bytes up to end of stream, and
 * the parsed result goes to on_second_.
 */
#include "lib/single_instance.hpp"

#include "json/record.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <fcntl.h>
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

// on_readable() gives up on a connection whose buffer passes this, so a peer that keeps sending
// cannot grow memory without end.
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
  // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
  // test. This check also stands in for the ignored error code above.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

bool socket_address(std::filesystem::path const& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  auto const& s = path.native();
  // The terminating zero must fit too: with Linux's 108-byte sun_path a path of 107 bytes passes
  // and one of 108 is refused instead of being cut to a different name.
  if (s.size() + 1 > sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Sends the hand-over and waits until the holder has read it (it closes the connection). Blocking; this runs
// before the second start has any loop.
bool hand_over(std::filesystem::path const& sock_path, std::string const& message) {
  sockaddr_un addr{};
  if (!socket_address(sock_path, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  std::size_t sent = 0;
  while (ok && sent < message.size()) {
    // MSG_NOSIGNAL makes a vanished holder an error return; otherwise SIGPIPE could end this
    // process. A short send only advances the offset.
    ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else sent += static_cast<std::size_t>(n);
  }
  // Closing the sending side gives the holder's read its 0, which is how it knows the message is
  // complete. Without it both ends would wait until the receive timeout here.
  if (ok) {
    ::shutdown(fd, SHUT_WR);
    char b[64];
    for (;;) {
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;  // the holder took too long to confirm
      if (n <= 0) break;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

// Owned through the raw pointers in conns_; deleted by on_readable() when the peer is finished, or
// by release().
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
    std::filesystem::path const& folder, Handover const& handover, std::chrono::milliseconds patience) {
  if (!make_private_folder(folder)) return InstanceError{"the instance folder " + folder.string() + " is not usable"};
  auto lock_path = folder / "instance.lock";
  auto sock_path = folder / "instance.sock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return InstanceError{std::string("the instance lock cannot be opened: ") + std::strerror(errno)};
  auto message = write_handover(handover);
  auto deadline = std::chrono::steady_clock::now() + patience;
  // The deadline is tested after an attempt, so even a patience of zero tries the lock and, if it
  // is held, the hand-over once.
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
        return InstanceError{std::string("the instance socket cannot be bound: ") + std::strerror(e)};
      }
      ::chmod(sock_path.c_str(), 0600);
      return Acquired(std::unique_ptr<SingleInstance>(new SingleInstance(folder, lock_fd, fd)));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int e = errno;
      ::close(lock_fd);
      return InstanceError{std::string("the instance lock cannot be taken: ") + std::strerror(e)};
    }
    if (hand_over(sock_path, message)) {
      ::close(lock_fd);
      return Acquired(HandedOver{});
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(lock_fd);
      return InstanceError{"another instance holds the lock but does not answer"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
    // SO_PEERCRED gives the user id the kernel recorded for the peer, so another user's process is
    // turned away before a byte is read.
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
      // Tested after each read of up to 8192 bytes, so the buffer peaks at 262144 + 8192 = 270336
      // bytes.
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
  // A message may come in pieces: the bytes so far stay in the buffer until the next wake-up.
  if (!done && !bad) return G_SOURCE_CONTINUE;
  auto* self = conn->owner;
  std::optional<Handover> h;
  if (done && !bad) h = read_handover(conn->buffer);
  ::close(fd);
  // The connection is unlisted and deleted before the callback runs, so a callback that calls
  // release() does not meet it again.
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
  // The path is unlinked while the lock is still held. After the lock drops, a new holder may bind
  // the same path, and unlinking then would remove its socket.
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
