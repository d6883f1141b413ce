/*
 * Turns DNS wire bytes into Message values and back, and converts names between text and labels.
 * Parsing moves one Reader over the packet: the header counts drive read_question and read_record
 * in section order, and the first error abandons the whole message. Encoding fills one Writer,
 * whose buffer and suffix table are shared by the names of a message, so later names can point at
 * earlier ones. Both directions report failures as PacketError inside a Result.
 */
#include "tarvel/mdns/packet.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

// Early return of a failed step's error; the value, when there is one, goes into lhs.
#define MDNS_TRY(expr)                    \
  do {                                    \
    auto mdns_r_ = (expr);                \
    if (!mdns_r_) return mdns_r_.error(); \
  } while (0)
// Evaluates expr once and touches lhs only on success. The do-while makes the expansion a single
// statement, so it can stand as the body of an unbraced for.
#define MDNS_TRY_ASSIGN(lhs, expr)        \
  do {                                    \
    auto mdns_r_ = (expr);                \
    if (!mdns_r_) return mdns_r_.error(); \
    lhs = std::move(*mdns_r_);            \
  } while (0)

namespace corvelle::tarvel::mdns {

// Without a default case a compiler can warn when a new enumerator has no text; the last return
// covers values outside the enumeration.
std::string_view describe(PacketError e) {
  switch (e) {
    case PacketError::truncated: return "packet truncated";
    case PacketError::bad_label: return "unknown label type";
    case PacketError::bad_pointer: return "bad compression pointer";
    case PacketError::name_too_long: return "name too long";
    case PacketError::bad_rdata: return "bad record data";
    case PacketError::bad_name_text: return "bad name text";
    case PacketError::too_large: return "message too large";
  }
  return "bad packet";
}

void throw_exception_from_error(PacketError const& e, boost::source_location const&) {
  throw std::runtime_error(std::string(describe(e)));
}

namespace {

// Changes only A to Z and ignores the locale, so the bytes of a UTF-8 label pass through intact.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool label_equal(std::string const& a, std::string const& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace

std::string Name::text() const {
  if (labels.empty()) return ".";
  std::string out;
  for (auto const& label : labels) {
    for (char c : label) {
      auto u = static_cast<unsigned char>(c);
      if (c == '.' || c == '\\') {
        out += '\\';
        out += c;
      } else if (u < 0x20 || u == 0x7f) {
        // Writes three decimal digits with leading zeros, because parse_name reads exactly three:
        // byte 31 becomes \031.
        out += '\\';
        out += static_cast<char>('0' + u / 100);
        out += static_cast<char>('0' + (u / 10) % 10);
        out += static_cast<char>('0' + u % 10);
      } else {
        out += c;
      }
    }
    out += '.';
  }
  return out;
}

// Lower-casing the escaped text is harmless, since escapes add only backslashes and digits. The
// escapes also keep label borders apart: the label "a.b" gives "a\.b." and the labels "a", "b"
// give "a.b.".
std::string Name::key() const {
  std::string t = text();
  std::transform(t.begin(), t.end(), t.begin(), ascii_lower);
  return t;
}

// The label counts are compared first because this form of std::equal reads the second range
// without knowing its end.
bool Name::equals(Name const& other) const {
  return labels.size() == other.labels.size() &&
         std::equal(labels.begin(), labels.end(), other.labels.begin(), label_equal);
}

bool Name::ends_with(Name const& suffix) const {
  // Without this check the subtraction below would step before the first label. An empty suffix,
  // the root, matches every name.
  if (suffix.labels.size() > labels.size()) return false;
  return std::equal(suffix.labels.begin(), suffix.labels.end(), labels.end() - suffix.labels.size(), label_equal);
}

std::size_t Name::wire_length() const {
  // Starts at 1 for the root byte, then adds a length byte per label: "_tcp.local." takes 1 + 5 +
  // 6 = 12 bytes.
  std::size_t n = 1;
  for (auto const& l : labels) n += 1 + l.size();
  return n;
}

// Collects one label at a time and pushes it at each unescaped dot. ended_with_dot is reset for
// every character, so a text ending in an escaped dot still has a pending label after the loop.
Result<Name> parse_name(std::string_view text) {
  Name name;
  if (text == ".") return name;
  if (text.empty()) return PacketError::bad_name_text;
  std::string label;
  bool ended_with_dot = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    ended_with_dot = false;
    if (c == '\\') {
      if (i + 1 >= text.size()) return PacketError::bad_name_text;
      char n = text[i + 1];
      // A digit starts a three-digit decimal escape. "\046" adds byte 46, a dot, to the label
      // instead of ending it; the index moves by 3 here and by 1 in the loop header.
      if (n >= '0' && n <= '9') {
        if (text.size() - i < 4) return PacketError::bad_name_text;
        int v = 0;
        for (std::size_t k = 1; k <= 3; ++k) {
          char d = text[i + k];
          if (d < '0' || d > '9') return PacketError::bad_name_text;
          v = v * 10 + (d - '0');
        }
        // Three digits reach 999, but a label byte holds at most 255.
        if (v > 255) return PacketError::bad_name_text;
        label += static_cast<char>(v);
        i += 3;
      } else {
        label += n;
        i += 1;
      }
    } else if (c == '.') {
      // Refuses a leading dot and two dots in a row.
      if (label.empty()) return PacketError::bad_name_text;
      if (label.size() > max_label_length) return PacketError::name_too_long;
      name.labels.push_back(std::move(label));
      // A moved-from string has unspecified content, so it is cleared before the next label is
      // collected.
      label.clear();
      ended_with_dot = true;
    } else {
      label += c;
    }
  }
  // Takes the last label of a name written without its final dot, under the same length limit as
  // the others.
  if (!ended_with_dot) {
    if (label.empty()) return PacketError::bad_name_text;
    if (label.size() > max_label_length) return PacketError::name_too_long;
    name.labels.push_back(std::move(label));
  }
  if (name.wire_length() > max_name_length) return PacketError::name_too_long;
  return name;
}

namespace {

// A cursor over a borrowed packet, which must outlive it. The reads check what is left before they
// advance, so pos_ stays within the span and size minus pos_ does not wrap; a read that fails
// leaves pos_ unchanged.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}

  std::size_t pos() const { return pos_; }
  std::size_t size() const { return b_.size(); }

  Result<std::uint16_t> u16() {
    if (b_.size() - pos_ < 2) return PacketError::truncated;
    // Network order puts the high byte first: 0x14 0xE9 gives 5353.
    std::uint16_t v = static_cast<std::uint16_t>((b_[pos_] << 8) | b_[pos_ + 1]);
    pos_ += 2;
    return v;
  }

  Result<std::uint32_t> u32() {
    if (b_.size() - pos_ < 4) return PacketError::truncated;
    // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a high byte
    // shifted by 24 could run into the sign bit.
    std::uint32_t v = (std::uint32_t{b_[pos_]} << 24) | (std::uint32_t{b_[pos_ + 1]} << 16) |
                      (std::uint32_t{b_[pos_ + 2]} << 8) | std::uint32_t{b_[pos_ + 3]};
    pos_ += 4;
    return v;
  }

  // Reads a possibly compressed name starting at the current position. Every pointer must point before the
  // start of the stretch of labels it ends (the name's own start, or the previous pointer's target), so the
  // starts strictly decrease and any chain ends; the 255-byte limit bounds the work as well.
  Result<Name> name() {
    Name out;
    std::size_t p = pos_;
    std::size_t stretch_start = pos_;
    std::size_t after = 0;  // where reading continues once the name is done
    bool jumped = false;
    std::size_t wire = 0;
    for (;;) {
      if (p >= b_.size()) return PacketError::truncated;
      std::uint8_t len = b_[p];
      // Two top bits set mark a pointer; the other six bits and the next byte form a 14-bit offset
      // from the start of the packet. C0 0C points at 12, the first byte after the header.
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= b_.size()) return PacketError::truncated;
        std::size_t target = (std::size_t{len & 0x3Fu} << 8) | b_[p + 1];
        if (target >= stretch_start || target < header_size) return PacketError::bad_pointer;
        // Only the first pointer decides where reading resumes: the field after the name follows
        // those two bytes, however many jumps come later.
        if (!jumped) {
          after = p + 2;
          jumped = true;
        }
        p = stretch_start = target;
        continue;
      }
      // Refusing the two remaining bit patterns leaves lengths of at most 63, so the label limit
      // needs no check of its own.
      if ((len & 0xC0) != 0) return PacketError::bad_label;
      if (len == 0) {
        if (wire + 1 > max_name_length) return PacketError::name_too_long;
        if (!jumped) after = p + 1;
        break;
      }
      if (b_.size() - p - 1 < len) return PacketError::truncated;
      wire += 1 + std::size_t{len};
      // Counts the expanded name, not the bytes it occupies here. The extra 1 reserves room for
      // the root byte.
      if (wire + 1 > max_name_length) return PacketError::name_too_long;
      out.labels.emplace_back(reinterpret_cast<const char*>(b_.data() + p + 1), len);
      p += 1 + std::size_t{len};
    }
    pos_ = after;
    return out;
  }

  // Returns a view into the packet, so callers copy what they keep.
  Result<std::span<const std::uint8_t>> bytes(std::size_t n) {
    if (b_.size() - pos_ < n) return PacketError::truncated;
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  void seek(std::size_t p) { pos_ = p; }

  // The header is six 16-bit fields, so no name can begin before offset 12.
  static constexpr std::size_t header_size = 12;

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

Result<Question> read_question(Reader& r) {
  Question q;
  MDNS_TRY_ASSIGN(q.name, r.name());
  MDNS_TRY_ASSIGN(q.type, r.u16());
  std::uint16_t klass = 0;
  MDNS_TRY_ASSIGN(klass, r.u16());
  // Multicast DNS borrows the top class bit as a flag: 0x8001 is class 1 with a unicast answer
  // requested.
  q.unicast_response = (klass & 0x8000) != 0;
  q.klass = klass & 0x7FFF;
  return q;
}

// Reads the fixed fields, then decodes the data by type. Whatever the type, the data must use up
// exactly rdlength bytes.
Result<Record> read_record(Reader& r) {
  Record rec;
  MDNS_TRY_ASSIGN(rec.name, r.name());
  MDNS_TRY_ASSIGN(rec.type, r.u16());
  std::uint16_t klass = 0;
  MDNS_TRY_ASSIGN(klass, r.u16());
  rec.cache_flush = (klass & 0x8000) != 0;
  rec.klass = klass & 0x7FFF;
  MDNS_TRY_ASSIGN(rec.ttl, r.u32());
  std::uint16_t rdlength = 0;
  MDNS_TRY_ASSIGN(rdlength, r.u16());
  // With the full data known to be present, the fixed-size reads below cannot fail, which is why
  // they dereference their results unchecked.
  if (r.size() - r.pos() < rdlength) return PacketError::truncated;
  std::size_t start = r.pos();
  std::size_t end = start + rdlength;

  // A name inside the data may point anywhere earlier in the packet, but it must end inside the data.
  auto data_name = [&]() -> Result<Name> {
    auto n = r.name();
    if (!n) return n.error();
    // The Reader knows only the packet's end, so a name running on into the next record is caught
    // here.
    if (r.pos() > end) return PacketError::bad_rdata;
    return n;
  };

  switch (rec.type) {
    case type_a: {
      if (rdlength != 4) return PacketError::bad_rdata;
      Ipv4 a{};
      auto b = r.bytes(4);
      std::copy(b->begin(), b->end(), a.begin());
      rec.data = a;
      break;
    }
    case type_aaaa: {
      if (rdlength != 16) return PacketError::bad_rdata;
      Ipv6 a{};
      auto b = r.bytes(16);
      std::copy(b->begin(), b->end(), a.begin());
      rec.data = a;
      break;
    }
    case type_ptr: {
      Ptr p;
      MDNS_TRY_ASSIGN(p.target, data_name());
      rec.data = std::move(p);
      break;
    }
    case type_srv: {
      // Three 16-bit numbers take six bytes, and the shortest target, the root, takes one more.
      if (rdlength < 7) return PacketError::bad_rdata;
      Srv s;
      s.priority = *r.u16();
      s.weight = *r.u16();
      s.port = *r.u16();
      MDNS_TRY_ASSIGN(s.target, data_name());
      rec.data = std::move(s);
      break;
    }
    case type_txt: {
      Txt t;
      auto b = *r.bytes(rdlength);
      std::size_t i = 0;
      // Each string follows its own length byte. Data 03 61 62 announces three bytes with two left
      // and is refused. A single zero byte yields one empty string, zero-length data none.
      while (i < b.size()) {
        std::size_t n = b[i];
        if (b.size() - i - 1 < n) return PacketError::bad_rdata;
        t.strings.emplace_back(reinterpret_cast<const char*>(b.data() + i + 1), n);
        i += 1 + n;
      }
      rec.data = std::move(t);
      break;
    }
    default: {
      auto b = *r.bytes(rdlength);
      rec.data = OpaqueData{std::vector<std::uint8_t>(b.begin(), b.end())};
      break;
    }
  }
  // Catches bytes left over after the target name of a PTR or SRV record.
  if (r.pos() != end) return PacketError::bad_rdata;
  return rec;
}

}  // namespace

Result<Message> parse_message(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  Message m;
  std::uint16_t counts[4] = {};
  MDNS_TRY_ASSIGN(m.id, r.u16());
  MDNS_TRY_ASSIGN(m.flags, r.u16());
  for (auto& c : counts) MDNS_TRY_ASSIGN(c, r.u16());

  // Counts come from the sender: nothing is reserved from them, so a count that lies costs no memory
  // and ends in `truncated` when the packet runs out.
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    auto q = read_question(r);
    if (!q) return q.error();
    m.questions.push_back(std::move(*q));
  }
  // The pointers follow the wire order of the sections; counts[0] belongs to the questions, hence
  // the s + 1 below.
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
      auto rec = read_record(r);
      if (!rec) return rec.error();
      sections[s]->push_back(std::move(*rec));
    }
  }
  return m;
}

namespace {

// Builds a message from its first byte. Compression offsets are positions in out_, so the header
// and all records must go through the same Writer.
class Writer {
 public:
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v & 0xFF));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v & 0xFFFF));
  }

  // Writes a name, pointing at an earlier copy of its longest suffix already written.
  Result<void> name(Name const& n) {
    // The whole name is checked before a byte is written. An empty label has to be refused because
    // its zero length byte would end the name early.
    if (n.wire_length() > max_name_length) return PacketError::name_too_long;
    for (auto const& l : n.labels) {
      if (l.empty()) return PacketError::bad_name_text;
      if (l.size() > max_label_length) return PacketError::name_too_long;
    }
    // Tries the suffixes from longest to shortest, so the first hit saves the most. With
    // "_x._tcp.local." at offset 12, "a._x._tcp.local." is written as 01 61 C0 0C.
    for (std::size_t i = 0; i < n.labels.size(); ++i) {
      std::string key = suffix_key(n, i);
      auto it = suffixes_.find(key);
      if (it != suffixes_.end()) {
        u16(static_cast<std::uint16_t>(0xC000 | it->second));
        return {};
      }
      // Remembers only offsets that fit the 14 bits of a pointer, and does so before the length
      // byte is pushed, so that the offset names that byte.
      if (out_.size() < 0x3FFF) suffixes_.emplace(std::move(key), out_.size());
      out_.push_back(static_cast<std::uint8_t>(n.labels[i].size()));
      out_.insert(out_.end(), n.labels[i].begin(), n.labels[i].end());
    }
    // Only a name written without a pointer needs the root byte; a pointer ends a name by itself.
    out_.push_back(0);
    return {};
  }

  std::vector<std::uint8_t>& bytes() { return out_; }

 private:
  static std::string suffix_key(Name const& n, std::size_t from) {
    std::string k;
    for (std::size_t i = from; i < n.labels.size(); ++i) {
      // The length in front keeps label borders in the key: "ab", "c" and "a", "bc" would
      // otherwise look alike.
      k += static_cast<char>(n.labels[i].size());
      k += n.labels[i];  // exact bytes: a pointer must give back the very name that was written
    }
    return k;
  }

  std::vector<std::uint8_t> out_;
  std::map<std::string, std::size_t> suffixes_;
};

// The data length is unknown until its names are compressed, so two zero bytes hold its place and
// are filled in at the end. A failure leaves a partial record in the buffer, and the Writer must
// then be dropped.
Result<void> write_record(Writer& w, Record const& rec) {
  MDNS_TRY(w.name(rec.name));
  w.u16(rec.type);
  w.u16(static_cast<std::uint16_t>((rec.klass & 0x7FFF) | (rec.cache_flush ? 0x8000 : 0)));
  w.u32(rec.ttl);
  auto& out = w.bytes();
  // Kept as an index because the buffer may reallocate as it grows.
  std::size_t len_at = out.size();
  w.u16(0);
  std::size_t start = out.size();
  auto wrong = [] { return Result<void>(PacketError::bad_rdata); };
  switch (rec.type) {
    case type_a: {
      auto const* a = std::get_if<Ipv4>(&rec.data);
      if (!a) return wrong();
      out.insert(out.end(), a->begin(), a->end());
      break;
    }
    case type_aaaa: {
      auto const* a = std::get_if<Ipv6>(&rec.data);
      if (!a) return wrong();
      out.insert(out.end(), a->begin(), a->end());
      break;
    }
    case type_ptr: {
      auto const* p = std::get_if<Ptr>(&rec.data);
      if (!p) return wrong();
      MDNS_TRY(w.name(p->target));
      break;
    }
    case type_srv: {
      auto const* s = std::get_if<Srv>(&rec.data);
      if (!s) return wrong();
      w.u16(s->priority);
      w.u16(s->weight);
      w.u16(s->port);
      MDNS_TRY(w.name(s->target));
      break;
    }
    case type_txt: {
      auto const* t = std::get_if<Txt>(&rec.data);
      if (!t) return wrong();
      for (auto const& s : t->strings) {
        if (s.size() > 255) return wrong();
        out.push_back(static_cast<std::uint8_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
      }
      break;
    }
    default: {
      auto const* o = std::get_if<OpaqueData>(&rec.data);
      if (!o) return wrong();
      out.insert(out.end(), o->bytes.begin(), o->bytes.end());
      break;
    }
  }
  // Measured after compression: a PTR target already written in full earlier counts as 2 bytes.
  std::size_t len = out.size() - start;
  if (len > 0xFFFF) return PacketError::too_large;
  out[len_at] = static_cast<std::uint8_t>(len >> 8);
  out[len_at + 1] = static_cast<std::uint8_t>(len & 0xFF);
  return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_message(Message const& m) {
  // Checked before the casts below, which would turn 65536 entries into a count of 0.
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
      m.additionals.size() > 0xFFFF)
    return PacketError::too_large;
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (auto const& q : m.questions) {
    MDNS_TRY(w.name(q.name));
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>((q.klass & 0x7FFF) | (q.unicast_response ? 0x8000 : 0)));
  }
  for (auto const* section : {&m.answers, &m.authorities, &m.additionals})
    for (auto const& rec : *section) MDNS_TRY(write_record(w, rec));
  if (w.bytes().size() > 0xFFFF) return PacketError::too_large;
  // bytes() returns a reference, so the explicit move is what avoids copying the buffer.
  return std::move(w.bytes());
}

// A default Message already has id 0 and no flags set, which makes it a plain query; name and size
// errors come from encode_message.
Result<std::vector<std::uint8_t>> build_query(std::span<const Question> questions) {
  Message m;
  m.questions.assign(questions.begin(), questions.end());
  return encode_message(m);
}

}  // namespace corvelle::tarvel::mdns
