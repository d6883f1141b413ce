#pragma once
// A multicast DNS browser for one service type: it asks on the link which instances of the type exist,
// follows each instance to its host, port, addresses and TXT strings, and reports every instance that
// resolves, once per run. It runs on a thread of its own so that no task waits on its socket.
//
// One UDP socket on port 5353 (shared with any other responder on the machine), joined to 224.0.0.251 on
// the chosen IPv4 interfaces. Queries ask for multicast answers (QM): a unicast answer to port 5353 could
// be handed to another program's socket on the same port.
#include "runtime/sync.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvelle::tarvel::mdns {

// One resolved service instance.
struct ServiceInstance {
  std::string instance;  // the instance's own label, e.g. "Living room Tarvel"
  std::string name;      // the full instance name, e.g. "Living room Tarvel._tarvelconnect._tcp.local."
  std::string host;      // the host name of its SRV record, e.g. "tarvel-7.local." (with the trailing dot)
  std::uint16_t port = 0;
  std::vector<boost::asio::ip::address_v4> ipv4;  // ascending; only addresses on the local network
  std::vector<boost::asio::ip::address_v6> ipv6;  // ascending; only addresses on the local network
  std::vector<std::string> txt;                    // the TXT strings as sent ("key=value"), possibly empty
};

struct BrowseOptions {
  // IPv4 addresses of the interfaces to browse on. Empty: every interface that is up, multicast-capable and
  // not loopback (loopback too with allow_loopback), with its first IPv4 address.
  std::vector<boost::asio::ip::address_v4> interfaces;
  // How long the browser runs before it ends by itself.
  std::chrono::milliseconds duration{4000};
  // Time between the first and the second query; each later gap is twice the one before.
  std::chrono::milliseconds query_interval{1000};
  // How long an instance whose host has no address record yet is waited on before it is reported with its
  // host name alone.
  std::chrono::milliseconds address_wait{1000};
  // Whether 127.0.0.0/8 and ::1 count as local addresses (tests, and builds that allow loopback Tarvels).
  bool allow_loopback = false;
};

enum class BrowseErrorKind {
  bad_service_type,  // the service type is not a valid name
  no_interface,      // no usable interface, or joining the group failed on all of them
  socket,            // the socket could not be made, configured or bound
  running,           // this browser was started already
};

struct BrowseError {
  BrowseErrorKind kind;
  std::string cause;  // lower-case phrase, e.g. the system's error text

  std::string text() const;
};

[[noreturn]] void throw_exception_from_error(BrowseError const& e, boost::source_location const& loc);

class Browser {
 public:
  // Called on the browser's thread, once per resolved instance. It must not block for long and must not
  // destroy the browser.
  using FoundCallback = std::function<void(ServiceInstance)>;
  // Called on the browser's thread once, when the browser has ended (duration over, stopped, or failed).
  using EndCallback = std::function<void()>;

  Browser();
  ~Browser();  // stops and joins
  Browser(Browser const&) = delete;
  Browser& operator=(Browser const&) = delete;

  // Sets up the socket, joins the group and starts the thread, which sends the first query at once.
  // A browser runs once: after stop(), or once it has ended, start() refuses with `running`.
  // service_type is a name such as "_tarvelconnect._tcp.local.".
  boost::system::result<void, BrowseError> start(std::string const& service_type, BrowseOptions options,
                                                 FoundCallback on_found, EndCallback on_end = {});

  // The same, delivering into a channel that is closed when the browser ends.
  boost::system::result<void, BrowseError> start(std::string const& service_type, BrowseOptions options,
                                                 std::shared_ptr<runtime::Channel<ServiceInstance>> out);

  // Ends browsing and waits for the thread (at most one poll round). Safe to call more than once and
  // before start. Called from the browser's own thread it only asks the thread to end.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the thread, so a stop from the thread itself is safe
};

}  // namespace corvelle::tarvel::mdns
