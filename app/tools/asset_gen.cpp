// Builds one asset table of the built-in page: every file given is compressed with Brotli at quality 11 and
// written into a C++ source as one record, with an exact-match map over the names and the script hashes of the
// page's security policy. The page's document is rewritten first: LF line ends, and the program's site host as
// the text of its data-fill="site" element.
//
//     asset_gen <fallback folder> <site host> <table name> <output .cpp> <name>...
//
// Names are paths below the folder with "/" separators, in table order. Exits non-zero on any failure, leaving
// no output behind.
#include "assets/table.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(std::string const& why) {
  std::cerr << "asset_gen: " << why << "\n";
  std::exit(1);
}

std::string read_file(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string without_cr_lf(std::string const& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string html_escape(std::string const& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string rewrite_index(std::string const& text, std::string const& host) {
  std::string out = without_cr_lf(text);
  std::string const mark = "data-fill=\"site\">";
  auto at = out.find(mark);
  if (at == std::string::npos) die("index.html has no data-fill=\"site\" element");
  auto begin = at + mark.size();
  auto end = out.find('<', begin);
  if (end == std::string::npos) die("index.html: the site element is not closed");
  out.replace(begin, end - begin, html_escape(host));
  return out;
}

std::string compress(std::string const& data) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 1024);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<std::uint8_t const*>(data.data()), &size, out.data()))
    die("Brotli could not compress");
  return std::string(reinterpret_cast<char const*>(out.data()), size);
}

std::string script_hash(std::string const& text) {
  std::string lf = without_cr_lf(text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!EVP_Digest(lf.data(), lf.size(), digest, &len, EVP_sha256(), nullptr)) die("SHA-256 failed");
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

// A C++ string literal of the bytes, split over lines (octal escapes always have three digits, so a digit after
// one stays a character of its own).
void write_bytes(std::ostream& out, std::string const& bytes) {
  out << "    \"";
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= 96) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"' && c != '?') {
      out << static_cast<char>(c);
      column += 1;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
      column += 4;
    }
  }
  out << "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) die("usage: asset_gen <fallback folder> <site host> <table name> <output .cpp> <name>...");
  std::string const folder = argv[1];
  std::string const host = argv[2];
  std::string const table = argv[3];
  std::string const output = argv[4];
  std::vector<std::string> names(argv + 5, argv + argc);

  struct Item {
    std::string name;
    std::string stored;
    std::size_t decoded;
  };
  std::vector<Item> items;
  std::string js_hash;
  for (auto const& n : names) {
    std::string data = read_file(folder + "/" + n);
    std::string name = "/" + n;
    if (name == "/index.html") data = rewrite_index(data, host);
    if (name == "/fallback.js") js_hash = script_hash(data);
    items.push_back({name, compress(data), data.size()});
  }
  if (js_hash.empty()) die("fallback.js is not among the files");

  // The smallest power-of-two map that some seed makes collision-free.
  std::vector<std::int16_t> slots;
  std::uint32_t seed = 0;
  for (std::size_t size = 32; slots.empty() && size <= 4096; size *= 2) {
    for (std::uint32_t s = 0; s < 100000; ++s) {
      std::vector<std::int16_t> trial(size, -1);
      bool ok = true;
      for (std::size_t i = 0; i < items.size() && ok; ++i) {
        auto& slot = trial[corvelle::assets::name_hash(s, items[i].name) % size];
        if (slot >= 0) ok = false;
        slot = static_cast<std::int16_t>(i);
      }
      if (ok) {
        slots = std::move(trial);
        seed = s;
        break;
      }
    }
  }
  if (slots.empty()) die("no collision-free map found");

  std::ostringstream out;
  out << "// Generated by asset_gen from the built-in page's files; do not edit.\n"
      << "#include \"assets/table.hpp\"\n\nnamespace corvelle::assets {\nnamespace {\n\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out << "// " << items[i].name << "\n";
    out << "constexpr unsigned char data_" << i << "[] =\n";
    write_bytes(out, items[i].stored);
    out << ";\n\n";
  }
  out << "constexpr Record records[] = {\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out << "    {\"" << items[i].name << "\", {data_" << i << ", " << items[i].stored.size() << "}, "
        << items[i].decoded << "},\n";
  }
  out << "};\n\nconstexpr std::int16_t slots[] = {";
  for (std::size_t i = 0; i < slots.size(); ++i) out << (i % 16 == 0 ? "\n    " : " ") << slots[i] << ",";
  out << "\n};\n\n";
  out << "constexpr std::string_view global_hashes[] = {\"" << js_hash << "\"};\n";
  out << "// The document holds no inline script: its entry is empty.\n";
  out << "constexpr PageHashes pages[] = {{\"/index.html\", {}}};\n\n";
  out << "}  // namespace\n\n";
  out << "extern Table const " << table << ";\n";
  out << "constexpr Table " << table << "{records, " << seed << "u, slots, global_hashes, pages};\n\n";
  out << "}  // namespace corvelle::assets\n";

  std::string tmp = output + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary);
    f << out.str();
    if (!f) die("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), output.c_str()) != 0) die("cannot write " + output);
  return 0;
}
