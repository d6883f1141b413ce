#pragma once
// A real multicast DNS responder for tests (python3-zeroconf, tests/data/mdns_responder.py) on 127.0.0.1.
//
// Tests that use it send multicast, so they run only inside the sealed network namespace of scripts/test,
// where lo is the only interface and carries 224.0.0.0/4; anywhere else they skip themselves:
//
//   TEST(X, Y) {
//     REQUIRE_SEALED_NAMESPACE();
//     kit::MdnsResponder responder({{type, "Den", "den.local.", 8843, "127.0.0.5", {}}});
//     ASSERT_TRUE(responder.ready());
//     ...
//   }
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace corvelle::kit {

// True only in a network namespace whose one interface is a loopback that is up and multicast-capable.
bool in_sealed_namespace();

#define REQUIRE_SEALED_NAMESPACE()                \
  if (!::corvelle::kit::in_sealed_namespace()) \
  GTEST_SKIP() << "sends multicast: runs only inside scripts/test"

struct MdnsService {
  std::string type;     // e.g. "_tarvelconnect._tcp.local."
  std::string name;     // the instance label, e.g. "Living Room"
  std::string host;     // the SRV target, e.g. "tarvel-lr.local."
  int port = 0;
  std::string address;  // the host's A record; empty: none
  std::map<std::string, std::string> txt;
};

// The responder as a child process, advertising the services until it is destroyed.
class MdnsResponder {
 public:
  explicit MdnsResponder(std::vector<MdnsService> const& services);
  ~MdnsResponder();
  MdnsResponder(MdnsResponder const&) = delete;
  MdnsResponder& operator=(MdnsResponder const&) = delete;

  // Waits until every service is registered (the registration probes take a second or two).
  bool ready();

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace corvelle::kit
