// The minisign readers and verifier against real keys and signatures made by the minisign tool at test time.
#include "kit/minisign_tool.hpp"
#include "update/hashing.hpp"
#include "update/minisign.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace corvelle::update {
namespace {

namespace fs = std::filesystem;

// Makes real keys and signatures with the minisign tool, alters them and compares what the reader
// and verifier conclude with an expected verdict. A signature text goes through read_signature,
// then verify with the file's BLAKE2b-512, then the version and platform checks on its trusted
// comment; judge runs these in order and stops at the first that fails. Further tests check which
// public key texts are accepted and whether hashing in pieces agrees with minisign and openssl.
// Signed files live in a temporary folder owned by a Folder object, which must outlive the tool
// calls that read them.
struct Folder {
  fs::path path;
  Folder() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("verify-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~Folder() {
    // The error_code overload reports a failed removal through ec instead of throwing, because an
    // exception leaving a destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The stream is a temporary destroyed at the end of its statement, so the file is flushed and
// closed before a tool opens the returned path. Binary mode keeps line feeds as they are;
// translating them would change the hash.
fs::path write(fs::path const& p, std::string const& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

Blake2b512 blake_of(std::string const& bytes) {
  DualHasher h;
  h.update(bytes);
  return h.finish().blake2b;
}

// After accepted, the values follow the order of the steps in judge, so a verdict also tells that
// the earlier steps passed: wrong_platform means readable, signed by the key and right in version.
enum class Verdict { accepted, unreadable, refused, wrong_version, wrong_platform };

// What the updater concludes about a signature text (Base64 of the .minisig) for the file's bytes, offered as
// `version` to a program whose platform key is linux-x86_64.
Verdict judge(PublicKey const& key, std::string const& minisig_base64, std::string const& bytes,
              std::string const& version) {
  auto sig = read_signature(minisig_base64);
  if (!sig) return Verdict::unreadable;
  // Must come before the comment checks, since the trusted comment proves nothing until its
  // signature holds.
  if (!verify(key, *sig, blake_of(bytes))) return Verdict::refused;
  if (!comment_names_version(sig->trusted_comment, version)) return Verdict::wrong_version;
  if (!comment_names_platform(sig->trusted_comment, "linux-x86_64")) return Verdict::wrong_platform;
  return Verdict::accepted;
}

// Replaces the first occurrence of `from` in the text.
std::string replace(std::string text, std::string const& from, std::string const& to) {
  // If `from` is absent the text comes back unchanged, and a case built on it would be judged like
  // the untouched signature.
  auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Builds a new string, so inserted text is never searched again; "\n" to "\r\n" needs this because
// the replacement contains the pattern. `from` must not be empty, or `at` would stop moving and
// the loop would not end.
std::string replace_all(std::string text, std::string const& from, std::string const& to) {
  std::string out;
  for (std::size_t at = 0;;) {
    auto next = text.find(from, at);
    // Without a further match next is npos and the length is huge, but substr stops at the end of
    // the text, so this line also copies the tail.
    out += text.substr(at, next - at);
    if (next == std::string::npos) return out;
    out += to;
    at = next + from.size();
  }
}

TEST(MinisignTest, SignaturesMadeByTheToolAreJudgedRightly) {
  Folder dir;
  kit::MinisignKey key;
  kit::MinisignKey other;
  auto pub = read_public_key(key.public_key_base64());
  ASSERT_TRUE(pub) << pub.error();

  std::string bytes = "the new program\n" + std::string(100000, 'x');
  auto file = write(dir.path / "corvelle", bytes);
  auto good = key.sign(file, "version:0.1.32 platform:linux-x86_64 file:corvelle");
  // Shows that the tool accepts the starting point, so a mismatch in the table points at the
  // reader or verifier.
  ASSERT_TRUE(key.tool_verifies(file, good));

  // The signature line's own bytes, for a flip inside the Ed25519 signature.
  auto lines_of = [](std::string const& s) {
    std::vector<std::string> out;
    std::string line;
    // A line is stored when its line feed is seen and unterminated text is dropped, so the count
    // of four below also proves that the last line is ended.
    for (char c : s) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return out;
  };
  auto lines = lines_of(good);
  ASSERT_EQ(lines.size(), 4u);
  auto raw_sig = *decode_base64(lines[1]);
  // The decoded line holds 2 bytes of algorithm, 8 of key id and 64 of signature. Index 40 is
  // therefore byte 30 of the signature, and the algorithm and id stay intact.
  raw_sig[40] ^= 0x01;
  auto flipped_sig = lines[0] + "\n" + kit::base64(raw_sig) + "\n" + lines[2] + "\n" + lines[3] + "\n";
  auto raw_id = *decode_base64(lines[1]);
  // Index 3 falls in the key id, bytes 2 to 9. Neither of the two signatures covers the id, so
  // only comparing it with the key's own id can refuse this text.
  raw_id[3] ^= 0x01;
  auto other_id = lines[0] + "\n" + kit::base64(raw_id) + "\n" + lines[2] + "\n" + lines[3] + "\n";

  std::string flipped_file = bytes;
  // Index 5000 is in the run of x after the 16-byte first line; the flip turns x (0x78) into X
  // (0x58) and keeps the length.
  flipped_file[5000] ^= 0x20;

  struct Case {
    const char* what;
    std::string minisig_base64;
    std::string bytes;
    std::string version;
    Verdict verdict;
  };
  // The signature of the file with this trusted comment, as the manifest carries it.
  auto signed_as = [&](std::string const& comment) { return kit::base64(key.sign(file, comment)); };
  std::string const release = "version:0.1.32 platform:linux-x86_64 file:corvelle";
  // The edited version is offered as 0.1.99, the very version its comment names, so only the
  // signature can refuse it. Cases built with signed_as carry valid signatures, which leaves the
  // decision to the comment's words. These must match whole: version:0.1.320 begins with
  // version:0.1.32 and still fails.
  std::vector<Case> cases = {
      {"a good signature", kit::base64(good), bytes, "0.1.32", Verdict::accepted},
      {"a good signature with CR LF lines", kit::base64(replace_all(good, "\n", "\r\n")), bytes, "0.1.32",
       Verdict::accepted},
      {"words separated by a tab", signed_as("version:0.1.32\tplatform:linux-x86_64"), bytes, "0.1.32",
       Verdict::accepted},
      {"the legacy algorithm", kit::base64(key.sign(file, release, true)), bytes, "0.1.32", Verdict::refused},
      {"another key", kit::base64(other.sign(file, release)), bytes, "0.1.32", Verdict::refused},
      {"another key id", kit::base64(other_id), bytes, "0.1.32", Verdict::refused},
      {"a flipped byte of the file", kit::base64(good), flipped_file, "0.1.32", Verdict::refused},
      {"a flipped byte of the signature", kit::base64(flipped_sig), bytes, "0.1.32", Verdict::refused},
      {"an edited trusted comment", kit::base64(replace(good, "version:0.1.32", "version:0.1.99")), bytes, "0.1.99",
       Verdict::refused},
      {"an edited platform word", kit::base64(replace(good, "platform:linux-x86_64", "platform:linux-aarch64")),
       bytes, "0.1.32", Verdict::refused},
      {"bad Base64", kit::base64(good).substr(1), bytes, "0.1.32", Verdict::unreadable},
      {"Base64 with a line break", kit::base64(good).insert(20, "\n"), bytes, "0.1.32", Verdict::unreadable},
      {"not UTF-8", kit::base64(replace(good, "untrusted comment: ", "untrusted comment: \xff")), bytes, "0.1.32",
       Verdict::unreadable},
      {"three lines", kit::base64(lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n"), bytes, "0.1.32",
       Verdict::unreadable},
      {"a fifth line", kit::base64(good + "more\n"), bytes, "0.1.32", Verdict::unreadable},
      {"no trusted comment prefix", kit::base64(replace(good, "trusted comment: ver", "trusted: ver")), bytes,
       "0.1.32", Verdict::unreadable},
      {"another version", signed_as("version:0.1.31 platform:linux-x86_64"), bytes, "0.1.32", Verdict::wrong_version},
      {"a version that only starts alike", signed_as("version:0.1.320 platform:linux-x86_64"), bytes, "0.1.32",
       Verdict::wrong_version},
      {"no version at all", signed_as("platform:linux-x86_64 file:corvelle"), bytes, "0.1.32",
       Verdict::wrong_version},
      {"the version elsewhere in a word", signed_as("file:version:0.1.32 platform:linux-x86_64"), bytes, "0.1.32",
       Verdict::wrong_version},
      {"a file signed for another platform key", signed_as("version:0.1.32 platform:linux-aarch64 file:corvelle"),
       bytes, "0.1.32", Verdict::wrong_platform},
      {"an installer of another system", signed_as("version:0.1.32 platform:windows-x86_64 file:setup.exe"), bytes,
       "0.1.32", Verdict::wrong_platform},
      {"no platform word, the machine in the file name", signed_as("version:0.1.32 file:corvelle-aarch64"), bytes,
       "0.1.32", Verdict::wrong_platform},
      {"a platform word that only starts alike", signed_as("version:0.1.32 platform:linux-x86_64-musl"), bytes,
       "0.1.32", Verdict::wrong_platform},
      {"the platform word inside a longer word", signed_as("version:0.1.32 file:platform:linux-x86_64"), bytes,
       "0.1.32", Verdict::wrong_platform},
      {"the platform word with a prefix", signed_as("version:0.1.32 xplatform:linux-x86_64"), bytes, "0.1.32",
       Verdict::wrong_platform},
      {"the platform's value as a word of its own", signed_as("version:0.1.32 platform: linux-x86_64"), bytes,
       "0.1.32", Verdict::wrong_platform},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(judge(*pub, c.minisig_base64, c.bytes, c.version), c.verdict) << c.what;
  }
}

TEST(MinisignTest, PublicKeysMustBeWholeEd25519KeyFiles) {
  kit::MinisignKey key;
  auto file = key.public_key_file();
  auto second_line = file.substr(file.find('\n') + 1);
  second_line = second_line.substr(0, second_line.find('\n'));
  // The decoded key is 42 bytes: 2 of algorithm, 8 of key id and 32 of key. Cutting it to 41 below
  // leaves the key one byte short.
  auto raw = *decode_base64(second_line);
  std::string first_line = file.substr(0, file.find('\n') + 1);

  struct Case {
    const char* what;
    std::string value;
    bool ok;
  };
  // Base64 of the whole two-line file and the bare key line are both accepted, so short keys and
  // wrong algorithms are tried in each form. The "!!!!" case keeps the length, leaving only the
  // characters wrong.
  std::vector<Case> cases = {
      {"the key file", kit::base64(file), true},
      {"empty", "", false},
      {"the key line alone", second_line, true},
      {"a key line of another algorithm", kit::base64("ED" + raw.substr(2)), false},
      {"a key line one byte short", kit::base64(raw.substr(0, 41)), false},
      {"not Base64", "!!!!" + kit::base64(file).substr(4), false},
      {"no comment line", kit::base64(second_line + "\n"), false},
      {"a short key", kit::base64(first_line + kit::base64(raw.substr(0, 41)) + "\n"), false},
      {"another algorithm", kit::base64(first_line + kit::base64("ED" + raw.substr(2)) + "\n"), false},
      {"a third line", kit::base64(file + "x\n"), false},
  };
  for (auto const& c : cases) EXPECT_EQ(static_cast<bool>(read_public_key(c.value)), c.ok) << c.what;
}

TEST(MinisignTest, HashesMatchTheToolsOwnView) {
  // The BLAKE2b-512 the verifier is given must be the one minisign signs: a file hashed in uneven pieces
  // verifies against the tool's signature.
  Folder dir;
  kit::MinisignKey key;
  std::string bytes;
  // The largest product, 299999 * 7919, fits in 32 bits. The bytes run 0, 138, 25 and so on,
  // repeating after 251, which does not line up with the hash blocks.
  for (unsigned i = 0; i < 300000; ++i) bytes += static_cast<char>(i * 7919u % 251u);
  auto file = write(dir.path / "f", bytes);
  auto sig = read_signature(kit::base64(key.sign(file, "version:1.0.0")));
  ASSERT_TRUE(sig);
  DualHasher h;
  // 4099 is 32 * 128 + 3, so the pieces end inside hash blocks and the hasher has to carry
  // leftovers. There are 73 full pieces and a last one of 773 bytes, where substr stops at the
  // end.
  for (std::size_t at = 0; at < bytes.size(); at += 4099) {
    h.update(std::string_view(bytes).substr(at, 4099));
  }
  auto digests = h.finish();
  EXPECT_TRUE(verify(*read_public_key(key.public_key_base64()), *sig, digests.blake2b));
  // and the SHA-256 is the one openssl gives
  auto cmd = "openssl dgst -sha256 -r " + kit::shell_quote(file.string());
  // With -r openssl prints the digest before the file name, so 128 bytes hold all 64 hex digits
  // even if a long path is cut off.
  std::string out(128, '\0');
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  auto n = fread(out.data(), 1, out.size(), p);
  pclose(p);
  // If openssl printed nothing, this leaves an empty string and the comparison fails instead of
  // reading the zero filling.
  out.resize(n);
  EXPECT_EQ(out.substr(0, 64), to_hex(digests.sha256));
}

}  // namespace
}  // namespace corvelle::update
