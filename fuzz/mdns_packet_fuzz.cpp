// The multicast DNS packet reader: whatever reads must write again (compression may differ) and read back to
// the same message; every name's text form must read back to the same name.
#include "check.hpp"

#include "tarvel/mdns/packet.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace mdns = corvelle::tarvel::mdns;

namespace {

// Only the labels are compared, so two names count as the same when their labels match one by one,
// byte for byte, however each was compressed in its packet.
bool same_name(mdns::Name const& a, mdns::Name const& b) { return a.labels == b.labels; }

// Runs on every question name, record name and PTR or SRV target that the reader accepted. A label
// holding awkward bytes, such as a dot, has to survive the trip through text as well. The key must
// be exactly as long as the text, so making it may change bytes but not add or drop them.
void check_name_text(mdns::Name const& n) {
  auto back = mdns::parse_name(n.text());
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(same_name(*back, n));
  FUZZ_CHECK(n.key().size() == n.text().size());
}

// The kinds are compared first, because each std::get on b below relies on b holding the same
// alternative as a and would throw otherwise. The last line takes whatever is left as an Ipv6, so
// a new alternative in the variant needs its own branch above it.
bool same_data(mdns::Record const& a, mdns::Record const& b) {
  if (a.data.index() != b.data.index()) return false;
  if (auto const* p = std::get_if<mdns::Ptr>(&a.data)) return same_name(p->target, std::get<mdns::Ptr>(b.data).target);
  if (auto const* s = std::get_if<mdns::Srv>(&a.data)) {
    auto const& t = std::get<mdns::Srv>(b.data);
    return s->priority == t.priority && s->weight == t.weight && s->port == t.port && same_name(s->target, t.target);
  }
  if (auto const* x = std::get_if<mdns::Txt>(&a.data)) return x->strings == std::get<mdns::Txt>(b.data).strings;
  if (auto const* o = std::get_if<mdns::OpaqueData>(&a.data)) return o->bytes == std::get<mdns::OpaqueData>(b.data).bytes;
  if (auto const* v4 = std::get_if<mdns::Ipv4>(&a.data)) return *v4 == std::get<mdns::Ipv4>(b.data);
  return std::get<mdns::Ipv6>(a.data) == std::get<mdns::Ipv6>(b.data);
}

// Records are compared by position, so a writer that reordered a section would fail here. The size
// test comes first because the loop indexes b with a's range.
bool same_records(std::vector<mdns::Record> const& a, std::vector<mdns::Record> const& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_name(a[i].name, b[i].name) || a[i].type != b[i].type || a[i].klass != b[i].klass ||
        a[i].cache_flush != b[i].cache_flush || a[i].ttl != b[i].ttl || !same_data(a[i], b[i]))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  auto m = mdns::parse_message(std::span<std::uint8_t const>(data, size));
  if (!m) return 0;

  for (auto const& q : m->questions) check_name_text(q.name);
  for (auto const* section : {&m->answers, &m->authorities, &m->additionals}) {
    for (auto const& r : *section) {
      check_name_text(r.name);
      if (auto const* p = std::get_if<mdns::Ptr>(&r.data)) check_name_text(p->target);
      if (auto const* s = std::get_if<mdns::Srv>(&r.data)) check_name_text(s->target);
    }
  }

  // Encoding may fail in one way only, by size. A compressed name of a few bytes in the input can
  // need its full length when written, so a message that was read from a small packet can outgrow
  // the limit.
  auto bytes = mdns::encode_message(*m);
  if (!bytes) {
    // Names the sender compressed in ways this writer does not may no longer fit.
    FUZZ_CHECK(bytes.error() == mdns::PacketError::too_large);
    return 0;
  }
  auto again = mdns::parse_message(*bytes);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->id == m->id && again->flags == m->flags);
  FUZZ_CHECK(again->questions.size() == m->questions.size());
  for (std::size_t i = 0; i < m->questions.size(); ++i) {
    auto const& a = m->questions[i];
    auto const& b = again->questions[i];
    FUZZ_CHECK(same_name(a.name, b.name) && a.type == b.type && a.klass == b.klass &&
               a.unicast_response == b.unicast_response);
  }
  FUZZ_CHECK(same_records(m->answers, again->answers));
  FUZZ_CHECK(same_records(m->authorities, again->authorities));
  FUZZ_CHECK(same_records(m->additionals, again->additionals));
  return 0;
}
