#include "tarvel/mdns/browser.hpp"

#include "tarvel/mdns/local.hpp"
#include "tarvel/mdns/packet.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace corvelle::tarvel::mdns {

std::string BrowseError::text() const {
  std::string out;
  switch (kind) {
    case BrowseErrorKind::bad_service_type: out = "bad service type"; break;
    case BrowseErrorKind::no_interface: out = "no interface to browse on"; break;
    case BrowseErrorKind::socket: out = "multicast dns socket failed"; break;
    case BrowseErrorKind::running: out = "browser already started"; break;
  }
  if (!cause.empty()) out += ": " + cause;
  return out;
}

void throw_exception_from_error(BrowseError const& e, boost::source_location const&) {
  throw std::runtime_error(e.text());
}

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

constexpr std::uint16_t mdns_port = 5353;
constexpr std::uint32_t mdns_group = 0xE00000FB;  // 224.0.0.251
// Ask again for a missing SRV/TXT or address record no more often than this.
constexpr auto follow_up_gap = std::chrono::milliseconds(1000);
// Upper bound on the poll time-out, so that pending instances are looked at regularly.
constexpr auto tick = std::chrono::milliseconds(100);
// Instances kept per run; a flood of made-up names cannot grow the browser without bound.
constexpr std::size_t max_instances = 1024;
constexpr std::size_t max_addresses_per_host = 32;
constexpr std::size_t max_questions_per_query = 16;

std::string errno_text(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
};

struct Pending {
  Name name;
  std::optional<Srv> srv;
  Clock::time_point srv_seen{};
  std::vector<std::string> txt;
  std::optional<Clock::time_point> asked_srv;
  std::optional<Clock::time_point> asked_address;
  bool done = false;  // reported, or given up
};

struct HostAddresses {
  std::set<Ipv4> v4;
  std::set<Ipv6> v6;
  bool saw_foreign = false;  // an address that is not on the local network was offered
};

}  // namespace

struct Browser::State {
  std::mutex mu;  // guards thread against concurrent start/stop
  std::thread thread;
  std::atomic<bool> stopping{false};
  Fd sock;
  Fd wake;
  Name service;
  BrowseOptions options;
  std::vector<address_v4> interfaces;  // joined
  FoundCallback on_found;
  EndCallback on_end;

  std::map<std::string, Pending> instances;
  std::map<std::string, HostAddresses> hosts;

  void run();
  void send_query(std::vector<Question> const& questions);
  void handle_packet(std::span<const std::uint8_t> bytes);
  void follow_up(Clock::time_point now);
  void report(Pending& p, HostAddresses const* addresses);
};

void Browser::State::send_query(std::vector<Question> const& questions) {
  for (std::size_t from = 0; from < questions.size(); from += max_questions_per_query) {
    std::size_t to = std::min(questions.size(), from + max_questions_per_query);
    auto bytes = build_query(std::span(questions).subspan(from, to - from));
    if (!bytes) continue;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(mdns_port);
    dst.sin_addr.s_addr = htonl(mdns_group);
    for (auto const& iface : interfaces) {
      in_addr a{};
      a.s_addr = htonl(iface.to_uint());
      // A failed send (the link went down, say) is not fatal: the next query tries again.
      if (::setsockopt(sock.fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0) continue;
      (void)::sendto(sock.fd, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    }
  }
}

void Browser::State::handle_packet(std::span<const std::uint8_t> bytes) {
  auto parsed = parse_message(bytes);
  if (!parsed || !parsed->is_response()) return;  // malformed packets and queries (our own too) are ignored
  Message const& m = *parsed;
  auto now = Clock::now();

  auto each = [&](auto&& f) {
    for (auto const* section : {&m.answers, &m.authorities, &m.additionals})
      for (auto const& r : *section)
        if (r.ttl > 0) f(r);  // a zero TTL says goodbye: it never adds anything
  };

  // Instances first, then their SRV/TXT, then the addresses of their hosts, so one packet that carries all
  // of them (as responders usually send it) is taken whole, whatever the order of its records.
  each([&](Record const& r) {
    auto const* ptr = std::get_if<Ptr>(&r.data);
    if (!ptr || r.type != type_ptr || !r.name.equals(service)) return;
    Name const& inst = ptr->target;
    if (inst.labels.size() != service.labels.size() + 1 || !inst.ends_with(service)) return;
    if (instances.size() >= max_instances) return;
    instances.try_emplace(inst.key(), Pending{inst, {}, {}, {}, {}, {}, false});
  });
  each([&](Record const& r) {
    if (r.type != type_srv && r.type != type_txt) return;
    auto it = instances.find(r.name.key());
    if (it == instances.end() || it->second.done) return;
    if (auto const* srv = std::get_if<Srv>(&r.data)) {
      if (!it->second.srv || !it->second.srv->target.equals(srv->target)) it->second.srv_seen = now;
      it->second.srv = *srv;
    } else if (auto const* txt = std::get_if<Txt>(&r.data)) {
      it->second.txt = txt->strings;
    }
  });
  std::set<std::string> wanted_hosts;
  for (auto const& [key, p] : instances)
    if (!p.done && p.srv) wanted_hosts.insert(p.srv->target.key());
  each([&](Record const& r) {
    if (r.type != type_a && r.type != type_aaaa) return;
    auto key = r.name.key();
    if (!wanted_hosts.count(key)) return;
    auto& h = hosts[key];
    if (h.v4.size() + h.v6.size() >= max_addresses_per_host) return;
    if (auto const* a = std::get_if<Ipv4>(&r.data)) {
      if (is_local_network(address_v4(*a), options.allow_loopback))
        h.v4.insert(*a);
      else
        h.saw_foreign = true;
    } else if (auto const* a6 = std::get_if<Ipv6>(&r.data)) {
      if (is_local_network(address_v6(*a6), options.allow_loopback))
        h.v6.insert(*a6);
      else
        h.saw_foreign = true;
    }
  });
}

void Browser::State::report(Pending& p, HostAddresses const* addresses) {
  p.done = true;
  ServiceInstance s;
  s.instance = p.name.labels.front();
  s.name = p.name.text();
  s.host = p.srv->target.text();
  s.port = p.srv->port;
  if (addresses) {
    for (auto const& a : addresses->v4) s.ipv4.emplace_back(a);
    for (auto const& a : addresses->v6) s.ipv6.emplace_back(a);
    std::sort(s.ipv4.begin(), s.ipv4.end());
    std::sort(s.ipv6.begin(), s.ipv6.end());
  }
  // An empty TXT record is sent as one empty string; it says nothing.
  if (!(p.txt.size() == 1 && p.txt.front().empty())) s.txt = p.txt;
  if (on_found) {
    try {
      on_found(std::move(s));
    } catch (...) {
      // The receiver's failure is its own; the browser goes on with the next instance.
    }
  }
}

void Browser::State::follow_up(Clock::time_point now) {
  std::vector<Question> questions;
  for (auto& [key, p] : instances) {
    if (p.done) continue;
    if (!p.srv) {
      if (!p.asked_srv || now - *p.asked_srv >= follow_up_gap) {
        p.asked_srv = now;
        questions.push_back(Question{p.name, type_srv, class_in, false});
        questions.push_back(Question{p.name, type_txt, class_in, false});
      }
      continue;
    }
    if (p.srv->target.labels.empty()) {  // the root as target: the service is declared unavailable
      p.done = true;
      continue;
    }
    auto h = hosts.find(p.srv->target.key());
    if (h != hosts.end() && (!h->second.v4.empty() || !h->second.v6.empty())) {
      report(p, &h->second);
      continue;
    }
    if (now - p.srv_seen >= options.address_wait) {
      // A host that only offered addresses outside the local network is not reported at all: its name
      // would lead a prober to those same addresses.
      if (h != hosts.end() && h->second.saw_foreign)
        p.done = true;
      else
        report(p, nullptr);
      continue;
    }
    if (!p.asked_address || now - *p.asked_address >= follow_up_gap) {
      p.asked_address = now;
      questions.push_back(Question{p.srv->target, type_a, class_in, false});
      questions.push_back(Question{p.srv->target, type_aaaa, class_in, false});
    }
  }
  if (!questions.empty()) send_query(questions);
}

void Browser::State::run() {
  auto const started = Clock::now();
  auto const deadline = started + options.duration;
  auto next_query = started;
  auto gap = std::chrono::duration_cast<Clock::duration>(options.query_interval);
  std::vector<std::uint8_t> buf(65536);
  std::vector<Question> browse{Question{service, type_ptr, class_in, false}};

  while (!stopping.load()) {
    auto now = Clock::now();
    if (now >= deadline) break;
    if (now >= next_query) {
      send_query(browse);
      next_query = now + gap;
      if (gap < std::chrono::hours(1)) gap *= 2;
    }
    follow_up(now);
    if (stopping.load()) break;

    auto wake_at = std::min({deadline, next_query, now + tick});
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count();
    pollfd fds[2] = {{sock.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::max<long long>(wait, 0)));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    if (fds[0].revents & POLLIN) {
      // Drain what is there, bounded so that a flood cannot keep the loop from its timers.
      for (int i = 0; i < 64; ++i) {
        sockaddr_in from{};
        socklen_t fromlen = sizeof from;
        ssize_t got = ::recvfrom(sock.fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                 &fromlen);
        if (got < 0) break;
        // Multicast DNS answers always come from port 5353; anything else is not one.
        if (fromlen < sizeof from || from.sin_family != AF_INET || ntohs(from.sin_port) != mdns_port) continue;
        handle_packet(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(got)));
      }
      follow_up(Clock::now());
    }
  }
  sock.reset();
  if (on_end) {
    try {
      on_end();
    } catch (...) {
    }
  }
}

Browser::Browser() : state_(std::make_shared<State>()) {}

Browser::~Browser() {
  stop();
  std::lock_guard lk(state_->mu);
  if (state_->thread.joinable()) state_->thread.detach();  // only when destroyed from its own thread
}

void Browser::stop() {
  auto& s = *state_;
  std::lock_guard lk(s.mu);
  s.stopping.store(true);
  if (s.wake.fd >= 0) {
    std::uint64_t one = 1;
    (void)!::write(s.wake.fd, &one, sizeof one);
  }
  if (s.thread.joinable() && s.thread.get_id() != std::this_thread::get_id()) s.thread.join();
}

namespace {

// A loopback interface counts only when loopback addresses do: a build that accepts Tarvels on loopback must
// also hear the ones advertised there (only a loopback with multicast switched on qualifies at all).
std::vector<address_v4> default_interfaces(bool with_loopback) {
  std::vector<address_v4> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  std::set<std::string> seen;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    unsigned flags = i->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST)) continue;
    if ((flags & IFF_LOOPBACK) && !with_loopback) continue;
    if (!seen.insert(i->ifa_name).second) continue;
    auto const* sin = reinterpret_cast<sockaddr_in const*>(i->ifa_addr);
    out.emplace_back(ntohl(sin->sin_addr.s_addr));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

boost::system::result<void, BrowseError> Browser::start(std::string const& service_type, BrowseOptions options,
                                                        FoundCallback on_found, EndCallback on_end) {
  auto& s = *state_;
  std::lock_guard lk(s.mu);
  if (s.thread.joinable() || s.sock.fd >= 0 || s.stopping.load()) return BrowseError{BrowseErrorKind::running, {}};

  auto service = parse_name(service_type);
  if (!service || service->labels.empty())
    return BrowseError{BrowseErrorKind::bad_service_type, service ? "empty name" : std::string(describe(service.error()))};

  auto interfaces = options.interfaces.empty() ? default_interfaces(options.allow_loopback) : options.interfaces;
  if (interfaces.empty()) return BrowseError{BrowseErrorKind::no_interface, "no multicast interface is up"};

  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return BrowseError{BrowseErrorKind::socket, errno_text(errno)};
  int one = 1;
  // Port 5353 is shared with every other multicast DNS program on the machine.
  if (::setsockopt(sock.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::setsockopt(sock.fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return BrowseError{BrowseErrorKind::socket, errno_text(errno)};
  unsigned char ttl = 255;  // multicast DNS packets are sent with TTL 255
  unsigned char loop = 1;   // so that a responder on this same machine hears the query
  if (::setsockopt(sock.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      ::setsockopt(sock.fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
    return BrowseError{BrowseErrorKind::socket, errno_text(errno)};
#ifdef IP_MULTICAST_ALL
  // Only the group memberships of this socket count, not those other programs made on other interfaces.
  int zero = 0;
  (void)::setsockopt(sock.fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
#endif
  sockaddr_in bind_to{};
  bind_to.sin_family = AF_INET;
  bind_to.sin_port = htons(mdns_port);
  bind_to.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0)
    return BrowseError{BrowseErrorKind::socket, errno_text(errno)};

  std::vector<address_v4> joined;
  int last_err = 0;
  for (auto const& iface : interfaces) {
    ip_mreq req{};
    req.imr_multiaddr.s_addr = htonl(mdns_group);
    req.imr_interface.s_addr = htonl(iface.to_uint());
    if (::setsockopt(sock.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0)
      joined.push_back(iface);
    else
      last_err = errno;
  }
  if (joined.empty()) return BrowseError{BrowseErrorKind::no_interface, errno_text(last_err)};

  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.fd < 0) return BrowseError{BrowseErrorKind::socket, errno_text(errno)};

  s.sock = std::move(sock);
  s.wake = std::move(wake);
  s.service = std::move(*service);
  s.options = std::move(options);
  s.interfaces = std::move(joined);
  s.on_found = std::move(on_found);
  s.on_end = std::move(on_end);
  s.thread = std::thread([keep = state_] { keep->run(); });
  return {};
}

boost::system::result<void, BrowseError> Browser::start(std::string const& service_type, BrowseOptions options,
                                                        std::shared_ptr<runtime::Channel<ServiceInstance>> out) {
  return start(
      service_type, std::move(options), [out](ServiceInstance s) { out->send(std::move(s)); },
      [out] { out->close(); });
}

}  // namespace corvelle::tarvel::mdns
