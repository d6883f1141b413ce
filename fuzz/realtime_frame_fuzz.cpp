// The realtime service's frames: any text is one frame kind, never a crash, and each kind carries only what
// it may (a greeting's socket id is never empty, an error's message holds at most 200 characters, an event
// has a name), and its error text keeps the pause rule.
#include "check.hpp"

#include "realtime/frame.hpp"
#include "util/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace realtime = corvelle::realtime;
namespace utf8 = corvelle::util::utf8;
using Kind = realtime::PusherFrame::Kind;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view text(reinterpret_cast<char const*>(data), size);
  auto f = realtime::parse_frame(text);
  switch (f.kind) {
    case Kind::ConnectionEstablished: FUZZ_CHECK(!f.socket_id.empty()); break;
    case Kind::Error: {
      FUZZ_CHECK(utf8::cut_chars(f.message, 200).size() == f.message.size());
      auto e = realtime::pusher_error_text(f.code, f.message);
      FUZZ_CHECK(e.pause == (f.code && *f.code >= 4000 && *f.code <= 4099));
      FUZZ_CHECK(e.text.rfind("the service refused", 0) == 0);
      break;
    }
    case Kind::Event:
      FUZZ_CHECK(!f.name.empty());
      FUZZ_CHECK(f.name.rfind("pusher:", 0) != 0 && f.name.rfind("pusher_internal:", 0) != 0);
      break;
    default: FUZZ_CHECK(f.socket_id.empty() && f.name.empty()); break;
  }
  if (f.kind != Kind::Error) FUZZ_CHECK(!f.code && f.message.empty());
  return 0;
}
