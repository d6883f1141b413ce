/*
 * Converts the list of remembered Tarvels between its JSON text and KnownList, and searches it.
 * Reading takes two passes over the text, first for repeated keys and then to build the tree that
 * read_list checks; one bad record rejects the whole list. Writing formats the list with to_json
 * and leaves the disk work to util::json_file, which gets parse back through save_options to judge
 * the file already there. The functions here take no lock themselves.
 */
#include "tarvel/known.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <set>
#include <stdexcept>

namespace corvelle::tarvel::known {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------------------
// Reading

// The file must not repeat a key in one object; the tree parser keeps the last one silently, so a first pass
// over the events looks for repeats and nothing else.
struct DuplicateKeyCheck {
  // basic_parser takes these limits from its handler. The largest size_t lifts them in practice,
  // so that length alone does not make this pass fail.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  // Used as a stack that follows the nesting, with the innermost container last. Inside a record
  // of {"tarvels": [{...}]} it holds a set, an empty optional and a set, so equal keys in two
  // different records do not clash.
  std::vector<std::optional<std::set<std::string, std::less<>>>> open;  // a key set per object, none per array
  std::string key;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    open.emplace_back(std::in_place);
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    open.pop_back();
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    open.emplace_back(std::nullopt);
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    open.pop_back();
    return true;
  }
  // The parser may deliver one key in several pieces, for instance around an escape. They collect
  // in `key` until on_key brings the last one, so keys are compared whole and with their escapes
  // decoded.
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  // A key can only occur directly inside an object, so the top of the stack holds a set here. The
  // error code must be set along with returning false, because has_duplicate_keys looks only at
  // the code. `key` is cleared since its content after the move is unspecified and the next key is
  // appended to it.
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    key.append(s.data(), s.size());
    bool fresh = open.back()->insert(std::move(key)).second;
    key.clear();
    if (!fresh) ec = boost::json::error::syntax;
    return fresh;
  }
  bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

// Also true for text that is not valid JSON, which parse treats the same way. Passing false says
// that no more input follows, so a truncated text fails. Text after the end of the document is
// left for the tree parser to refuse.
bool has_duplicate_keys(std::string_view text) {
  boost::json::basic_parser<DuplicateKeyCheck> p{boost::json::parse_options{}};
  boost::system::error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  return ec.failed();
}

// The position in this array is the case number in read_field and also the index in a record
// written as an array. A new field goes at the end, together with a new case; reordering would
// change the meaning of array records.
constexpr std::string_view record_keys[] = {"fingerprint", "name", "model", "os", "address", "seenAt", "tarvelId"};

// A present value of a record field: text, or absent for null. false when the type is wrong.
bool read_text(boost::json::value const& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out.emplace(v.get_string().data(), v.get_string().size());
  return true;
}

// Boost.JSON stores an integer as int64 when it fits and as uint64 above that, so the second
// branch is a range guard. A number with a fraction or an exponent, such as 1.5 or 1e3, is a
// double and is refused. Null leaves the time absent.
bool read_time(boost::json::value const& v, std::optional<std::int64_t>& out) {
  if (v.is_null()) return true;
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v.get_uint64());
    return true;
  }
  return false;
}

bool read_field(KnownTarvel& t, std::size_t index, boost::json::value const& v) {
  switch (index) {
    // The fingerprint is a plain string, so null cannot be stored as absent. It passes here and
    // leaves the string empty; read_record notices the null and refuses the record.
    case 0: {
      std::optional<std::string> fp;
      if (!read_text(v, fp)) return false;
      if (fp) t.fingerprint = std::move(*fp);
      return true;
    }
    case 1: return read_text(v, t.name);
    case 2: return read_text(v, t.model);
    case 3: return read_text(v, t.os);
    case 4: return read_text(v, t.address);
    case 5: return read_time(v, t.seen_at);
    case 6: return read_text(v, t.tarvel_id);
    default: return true;  // values past the known ones are ignored like unknown keys
  }
}

// A record may be an object, read by key, or an array, read by position: ["ab", "Den"] sets
// fingerprint and name and leaves the rest absent. An empty array fails for want of a fingerprint,
// but an empty string counts as one.
std::optional<KnownTarvel> read_record(boost::json::value const& v) {
  KnownTarvel t;
  bool has_fingerprint = false;
  if (auto const* o = v.if_object()) {
    for (std::size_t i = 0; i < std::size(record_keys); ++i) {
      auto it = o->find(record_keys[i]);
      if (it == o->end()) continue;
      if (!read_field(t, i, it->value())) return std::nullopt;
      if (i == 0) has_fingerprint = !it->value().is_null();
    }
  } else if (auto const* a = v.if_array()) {
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (!read_field(t, i, (*a)[i])) return std::nullopt;
      if (i == 0) has_fingerprint = !(*a)[i].is_null();
    }
  } else {
    return std::nullopt;
  }
  if (!has_fingerprint) return std::nullopt;
  return t;
}

// The file may likewise be an object or an array whose first element is the list. {}, [] and
// {"tarvels": null} all give an empty list, whereas {"tarvels": {}} gives nothing. The difference
// matters when saving: a file that gives nothing is set aside, one with an empty list is simply
// replaced.
std::optional<KnownList> read_list(boost::json::value const& file) {
  boost::json::value const* records = nullptr;
  if (auto const* o = file.if_object()) {
    if (auto it = o->find("tarvels"); it != o->end()) records = &it->value();
  } else if (auto const* a = file.if_array()) {
    if (!a->empty()) records = &(*a)[0];
  } else {
    return std::nullopt;
  }
  KnownList list;
  if (!records || records->is_null()) return list;
  auto const* arr = records->if_array();
  if (!arr) return std::nullopt;
  list.reserve(arr->size());
  // Skipping a bad record instead of failing would let the next save overwrite the file without
  // it.
  for (auto const& r : *arr) {
    auto t = read_record(r);
    if (!t) return std::nullopt;
    list.push_back(std::move(*t));
  }
  return list;
}

// ---------------------------------------------------------------------------------------------------------
// Writing

void write_text(std::string& out, std::optional<std::string> const& s) {
  if (!s) {
    out += "null";
    return;
  }
  // Serializing adds the quotes and escapes, so names with quotes or control characters read back
  // unchanged.
  out += boost::json::serialize(boost::json::string_view(s->data(), s->size()));
}

std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// -------------------------------------------------------------------------------------------------------------

core::CoreError write_error(IoError const& e) {
  return core::CoreError::make(
      core::codes::error,
      "This computer's list of Tarvels could not be written (" + std::string(io_kind_text(e.code)) + ").");
}

void KnownTarvel::refresh(ProbeFacts const& probe, std::int64_t now) {
  name = probe.name;
  model = probe.model;
  os = probe.os;
  // Stored in display form because find_in compares it as text with the display form of the key.
  address = probe.address.display();
  seen_at = now;
}

void KnownTarvel::refresh(ProbeFacts const& probe) { refresh(probe, now_unix_ms()); }

std::optional<KnownList> KnownTarvels::parse(std::string_view text) {
  if (has_duplicate_keys(text)) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec) return std::nullopt;
  return read_list(v);
}

ReadResult KnownTarvels::read(fs::path const& path) {
  auto loaded = util::json_file::load(path, format());
  return {loaded.state, std::move(loaded.value)};
}

util::json_file::Format<KnownList> KnownTarvels::format() {
  return {[](std::string_view text) { return parse(text); }, [](KnownList const& list) { return to_json(list); }};
}

KnownList KnownTarvels::load(fs::path const& path) { return read(path).list; }

// The layout is built by hand, as boost::json::serialize does not indent. The key names must match
// record_keys: a misspelt optional key would be ignored on reading and its value lost, and a
// misspelt "fingerprint" would make the whole file invalid.
std::string KnownTarvels::to_json(KnownList const& list) {
  if (list.empty()) return "{\n  \"tarvels\": []\n}";
  std::string out = "{\n  \"tarvels\": [";
  bool first = true;
  for (auto const& t : list) {
    // The separator goes before each record, so no comma follows the last one; the parser would
    // refuse it.
    out += first ? "\n" : ",\n";
    first = false;
    out += "    {\n      \"fingerprint\": ";
    write_text(out, t.fingerprint);
    out += ",\n      \"name\": ";
    write_text(out, t.name);
    out += ",\n      \"model\": ";
    write_text(out, t.model);
    out += ",\n      \"os\": ";
    write_text(out, t.os);
    out += ",\n      \"address\": ";
    write_text(out, t.address);
    out += ",\n      \"seenAt\": ";
    out += t.seen_at ? std::to_string(*t.seen_at) : "null";
    out += ",\n      \"tarvelId\": ";
    write_text(out, t.tarvel_id);
    out += "\n    }";
  }
  out += "\n  ]\n}";
  return out;
}

boost::system::result<fs::path, IoError> write_temp(fs::path const& path, std::string_view text) {
  return util::json_file::write_temp(path, text);
}

// Uses the same parse as reading, so a file that loads as a list is never judged unreadable on
// saving. A repeated key is enough to have the present file set aside.
util::json_file::SaveOptions save_options(LogSink log) {
  util::json_file::SaveOptions o;
  o.readable = [](std::string_view text) { return KnownTarvels::parse(text).has_value(); };
  o.log = std::move(log);
  return o;
}

boost::system::result<void, IoError> commit_temp(fs::path const& temp, fs::path const& path, LogSink const& log) {
  return util::json_file::commit_temp(temp, path, save_options(log));
}

boost::system::result<void, IoError> KnownTarvels::save(fs::path const& path, KnownList const& list,
                                                        LogSink const& log) {
  return util::json_file::write_atomic(path, to_json(list), save_options(log));
}

namespace {

// List is deduced as const or not, so one body serves both overloads and the pointer has the
// matching constness. The first record that matches in any way wins: an address match in record 0
// beats a fingerprint match in record 1. A key that is no address is still compared with
// fingerprints and ids.
template <class List>
auto find_in(List& list, std::string_view key) -> decltype(&list[0]) {
  std::optional<std::string> as_address;
  if (auto a = TarvelAddress::parse(key)) as_address = a->display();
  for (auto& t : list) {
    if (t.fingerprint == key) return &t;
    if (t.tarvel_id && *t.tarvel_id == key) return &t;
    if (as_address && t.address && *t.address == *as_address) return &t;
  }
  return nullptr;
}

// Ignores ids and addresses, for callers that hold a fingerprint and must not hit a record that
// merely shares the text elsewhere.
template <class List>
auto find_fp_in(List& list, std::string_view fingerprint) -> decltype(&list[0]) {
  for (auto& t : list)
    if (t.fingerprint == fingerprint) return &t;
  return nullptr;
}

}  // namespace

KnownTarvel const* KnownTarvels::find(KnownList const& list, std::string_view key) { return find_in(list, key); }
// The result points into the caller's list, so changes through it alter the record in place.
// Adding or removing records can invalidate it; null means no match.
KnownTarvel* KnownTarvels::find(KnownList& list, std::string_view key) { return find_in(list, key); }
KnownTarvel const* KnownTarvels::find_by_fingerprint(KnownList const& list, std::string_view fp) {
  return find_fp_in(list, fp);
}
KnownTarvel* KnownTarvels::find_by_fingerprint(KnownList& list, std::string_view fp) { return find_fp_in(list, fp); }

}  // namespace corvelle::tarvel::known
