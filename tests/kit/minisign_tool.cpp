/*
 * Drives the minisign command line through the shell and passes keys, signatures and input as
 * files. Each key object owns a scratch folder, where sign() and tool_verifies() write under fixed
 * names, so calls on one object must not overlap. Generating and signing throw when the tool
 * fails, while verifying turns a failure into false.
 */
#include "kit/minisign_tool.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace corvelle::kit {
namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(std::filesystem::path const& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void run(std::string const& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

// Nothing is special inside single quotes, so a quote in the text closes the word, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string base64(std::string_view bytes) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep bytes above 127 from being sign-extended into the other bytes' bits.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  // One or two bytes are left, and the missing ones count as zero bits. "M" (0x4D) gives indexes
  // 19 and 16, so "TQ=="; "Ma" gives "TWE=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {
std::filesystem::path scratch_folder() {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / ("minisign-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}
}  // namespace

MinisignKey::MinisignKey() : dir_(scratch_folder()), public_(dir_ / "key.pub"), secret_(dir_ / "key.sec") {
  run("minisign -G -W -p " + shell_quote(public_.string()) + " -s " + shell_quote(secret_.string()) +
      " >/dev/null 2>&1");
}

// The scratch folder is made here too, since signatures are written there and not beside the given
// keys.
MinisignKey::MinisignKey(std::filesystem::path public_key, std::filesystem::path secret_key)
    : dir_(scratch_folder()), public_(std::move(public_key)), secret_(std::move(secret_key)) {}

MinisignKey::~MinisignKey() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::string MinisignKey::public_key_file() const { return read_file(public_); }
// Encodes the whole file text, not just its key line.
std::string MinisignKey::public_key_base64() const { return base64(public_key_file()); }

std::string MinisignKey::sign(std::filesystem::path const& file, std::string_view trusted_comment, bool legacy) const {
  auto sig = dir_ / "out.minisig";
  // An earlier call's signature must not be left to be read as this one's result.
  std::filesystem::remove(sig);
  run(std::string("minisign -S") + (legacy ? " -l" : "") + " -s " + shell_quote(secret_.string()) +
      " -m " + shell_quote(file.string()) + " -x " + shell_quote(sig.string()) + " -t " +
      shell_quote(trusted_comment) + " >/dev/null 2>&1");
  return read_file(sig);
}

bool MinisignKey::tool_verifies(std::filesystem::path const& file, std::string const& minisig) const {
  auto sig = dir_ / "check.minisig";
  {
    // The inner block closes the stream, so the signature is on disk before the tool reads it.
    std::ofstream out(sig, std::ios::binary);
    out << minisig;
  }
  auto command = "minisign -V -q -p " + shell_quote(public_.string()) + " -m " +
                 shell_quote(file.string()) + " -x " + shell_quote(sig.string()) + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace corvelle::kit
