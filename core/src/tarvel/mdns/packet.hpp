#pragma once
// DNS messages as multicast DNS uses them: reading a received packet into records and writing queries.
// Pure code on byte spans (no sockets, no Asio), so it can be fuzzed on its own.
//
// Reading is strict about everything that could make a hostile packet expensive or ambiguous: every
// length is checked against the packet, a compression pointer must point before the part of the name
// it was reached from (so a chain of pointers always ends), labels are at most 63 bytes and a name at
// most 255 bytes on the wire, and a packet whose counts promise more than it holds is refused whole.
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvelle::tarvel::mdns {

inline constexpr std::uint16_t type_a = 1;
inline constexpr std::uint16_t type_ptr = 12;
inline constexpr std::uint16_t type_txt = 16;
inline constexpr std::uint16_t type_aaaa = 28;
inline constexpr std::uint16_t type_srv = 33;
inline constexpr std::uint16_t type_any = 255;
inline constexpr std::uint16_t class_in = 1;

inline constexpr std::size_t max_label_length = 63;
inline constexpr std::size_t max_name_length = 255;  // on the wire, length bytes and the root byte included

enum class PacketError {
  truncated,      // the packet ends inside something it announced (a header, name, record or count)
  bad_label,      // a label type other than a plain label or a compression pointer
  bad_pointer,    // a compression pointer that does not point back before its own part of the name
  name_too_long,  // a name longer than 255 bytes, or a label longer than 63 bytes when writing
  bad_rdata,      // record data that does not fit its type or its stated length
  bad_name_text,  // a name text that is not a valid presentation form
  too_large,      // a message to write that would exceed 65535 bytes
};

std::string_view describe(PacketError e);

// Lets boost::system::result<T, PacketError>::value() throw on an error, as the result type requires.
[[noreturn]] void throw_exception_from_error(PacketError const& e, boost::source_location const& loc);

template <class T>
using Result = boost::system::result<T, PacketError>;

// A domain name as its labels, without the root. Labels are raw bytes (instance names are often UTF-8 with
// blanks and dots); comparisons ignore ASCII case as DNS does.
struct Name {
  std::vector<std::string> labels;

  // Presentation form with a trailing dot: "." and "\" inside a label are escaped with "\", control
  // characters written as \DDD. The root is ".".
  std::string text() const;
  // The text lower-cased in ASCII: a key under which equal names meet.
  std::string key() const;
  bool equals(Name const& other) const;
  // True when this name ends with all labels of suffix (ASCII case ignored).
  bool ends_with(Name const& suffix) const;
  // Bytes this name takes on the wire without compression.
  std::size_t wire_length() const;
};

// Reads a name in presentation form ("My\.Box._svc._tcp.local." or without the final dot). Understands
// the escapes \. \\ and \DDD; refuses empty labels (other than the root ".") and over-long labels or names.
Result<Name> parse_name(std::string_view text);

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = class_in;
  bool unicast_response = false;  // the top bit of the class: "QU" rather than "QM"
};

struct Srv {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
};

struct Txt {
  std::vector<std::string> strings;  // each at most 255 bytes; an empty record has one empty string
};

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;
struct Ptr {
  Name target;
};
// Data of a type this module does not read; kept as bytes (compressed names inside are not expanded).
struct OpaqueData {
  std::vector<std::uint8_t> bytes;
};

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = class_in;
  bool cache_flush = false;  // the top bit of the class in multicast DNS answers
  std::uint32_t ttl = 0;
  std::variant<OpaqueData, Ptr, Srv, Txt, Ipv4, Ipv6> data;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  static constexpr std::uint16_t flag_response = 0x8000;
  static constexpr std::uint16_t flag_authoritative = 0x0400;
  static constexpr std::uint16_t flag_truncated = 0x0200;
  bool is_response() const { return (flags & flag_response) != 0; }
};

// Reads one DNS message. Bytes after the last counted record are ignored.
Result<Message> parse_message(std::span<const std::uint8_t> bytes);

// Writes a message with name compression. The record's type decides how its data is written; the data
// alternative must match the type (A: Ipv4, AAAA: Ipv6, PTR: Ptr, SRV: Srv, TXT: Txt, others: OpaqueData).
Result<std::vector<std::uint8_t>> encode_message(Message const& message);

// A query for the given questions with message id 0, as multicast DNS sends them.
Result<std::vector<std::uint8_t>> build_query(std::span<const Question> questions);

}  // namespace corvelle::tarvel::mdns
