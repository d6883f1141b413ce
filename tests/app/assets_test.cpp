// The built-in page's asset table: every record decodes to its source file, lookups are exact, the serving rule
// picks the right file, type and policy, and a damaged table answers 500.
#include "assets/provider.hpp"
#include "assets/serve.hpp"
#include "assets/tables.hpp"

#include "build_settings.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace assets = corvelle::assets;

namespace {

// Points into the source tree, so these tests need the sources present when they run.
std::string const fallback_dir = std::string(CORVELLE_TEST_DATA_DIR) + "/../../app/fallback";

// Binary mode keeps the line ends as they are on disk. A file that cannot be opened is recorded as
// a failure and read as empty, so the test carries on.
std::string read(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Drops a carriage return only when a line feed follows: "a\r\nb" becomes "a\nb", while a lone
// one, or one at the very end, stays.
std::string lf(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

// Needs an origin with "://" in it. For an https origin b is 8, just past the slashes, and the
// host ends at a port, at a path or at the end of the text.
std::string site_host() {
  std::string origin = corvelle::build::site_origin;
  auto b = origin.find("://") + 3;
  auto e = origin.find_first_of(":/", b);
  return origin.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

std::string const policy = "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'none'";

TEST(Assets, EveryRecordDecodesToItsSourceFile) {
  assets::Provider provider(assets::table_default);
  // The order matters: names are compared with the table position by position, and the same index
  // picks the record whose size is checked.
  std::vector<std::string> const names = {
      "/index.html", "/fallback.js", "/fallback.css", "/design/styles.css", "/design/tokens/base.css",
      "/design/tokens/colors.css", "/design/tokens/elevation.css", "/design/tokens/focus.css",
      "/design/tokens/fonts.css", "/design/tokens/motion.css", "/design/tokens/radius.css",
      "/design/tokens/spacing.css", "/design/tokens/typography.css", "/design/tokens/fonts/marl_slate.woff2",
      "/design/tokens/fonts/marl_slate_bold.woff2", "/design/tokens/fonts/gabarito.woff2",
      "/design/tokens/fonts/instrument_sans.woff2", "/design/tokens/fonts/ibm_plex_mono.woff2",
      "/design/tokens/fonts/LICENCE-MarlSlate.txt", "/design/tokens/fonts/OFL-Gabarito.txt",
      "/design/tokens/fonts/OFL-IBMPlexMono.txt", "/design/tokens/fonts/OFL-InstrumentSans.txt"};
  auto all = provider.iterate();
  // A fatal check, because the loop below indexes the table by the length of the name list.
  ASSERT_EQ(all.size(), names.size());
  std::size_t stored_total = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(all[i].first, names[i]);
    stored_total += all[i].second.size();
    auto got = provider.get(names[i]);
    ASSERT_TRUE(got.has_value());
    // The table states the decoded size apart from the bytes, so the two could disagree.
    EXPECT_EQ(got->size(), assets::table_default.records[i].decoded_size);
    std::string source = read(fallback_dir + names[i]);
    if (names[i] == "/index.html") {
      // Stored as the build rewrote it: LF line ends and the site host in the small print.
      std::string want = lf(source);
      auto at = want.find("<span data-fill=\"site\"></span>");
      ASSERT_NE(at, std::string::npos);
      // 23 is the length of the opening tag with its attribute, which puts the host between the
      // two tags.
      want.insert(at + 23, site_host());
      EXPECT_EQ(*got, want);
      EXPECT_EQ(got->find('\r'), std::string::npos);
    } else {
      EXPECT_EQ(*got, source);
    }
  }
  std::cout << "stored " << stored_total << " bytes for 22 files\n";
}

TEST(Assets, LookupsAreExactAndHashesMatchTheScript) {
  assets::Provider provider(assets::table_default);
  // get knows no fallback and no tidying: even "/" and the empty path find nothing. Turning those
  // into the document is the work of serve.
  for (char const* name : {"/Index.html", "index.html", "/index.htm", "/index.html/", "", "/", "/design"})
    EXPECT_FALSE(provider.get(name).has_value()) << name;

  // Line ends are brought to LF before hashing, so the expected hash does not depend on how the
  // sources were checked out.
  std::string js = lf(read(fallback_dir + "/fallback.js"));
  unsigned char digest[32];
  unsigned len = 0;
  EVP_Digest(js.data(), js.size(), digest, &len, EVP_sha256(), nullptr);
  // 32 bytes make eleven groups of three, the last one padded, and so 44 characters. The zero that
  // EVP_EncodeBlock adds after them falls on the string's own terminator.
  std::string b64(44, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, 32);
  auto hashes = provider.script_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0], "'sha256-" + b64 + "'");
  EXPECT_EQ(provider.script_hashes("/fallback.css").size(), 1u);
}

TEST(Assets, ServingRule) {
  assets::Provider provider(assets::table_default);
  std::string index = *provider.get("/index.html");
  std::string hash(provider.script_hashes("/index.html")[0]);
  struct Case {
    char const* path;
    char const* file;  // what is served
    char const* type;
  };
  // A trailing slash is ignored, percent escapes are decoded (%66 is f) and case counts. A path
  // that matches no file gets the document with status 200 and the HTML type, even when it ends in
  // .css.
  Case const cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/design/", "/index.html", "text/html"},
      {"/no/such/file.css", "/index.html", "text/html"},
      {"/Fallback.css", "/index.html", "text/html"},
      {"/fallback.css", "/fallback.css", "text/css"},
      {"/fallback.css/", "/fallback.css", "text/css"},
      {"/%66allback.js", "/fallback.js", "text/javascript"},
      {"/design/styles.css", "/design/styles.css", "text/css"},
      {"/design/tokens/fonts/gabarito.woff2", "/design/tokens/fonts/gabarito.woff2", "font/woff2"},
      {"/design/tokens/fonts/OFL-Gabarito.txt", "/design/tokens/fonts/OFL-Gabarito.txt",
       "text/plain; charset=utf-8"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = assets::serve(provider, c.path, policy);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.content_type, c.type);
    EXPECT_EQ(s.body, *provider.get(c.file));
    // The policy goes out with HTML alone. The script's hash is added at the end of script-src and
    // the other directives stay as they were.
    if (std::string(c.type) == "text/html") {
      ASSERT_TRUE(s.csp.has_value());
      EXPECT_EQ(*s.csp, "default-src 'none'; script-src 'self' " + hash + "; style-src 'self'; connect-src 'none'");
    } else {
      EXPECT_FALSE(s.csp.has_value());
    }
  }
  // The design layer pulls in the nine token files by relative path.
  auto styles = *provider.get("/design/styles.css");
  for (char const* t : {"fonts", "colors", "typography", "spacing", "radius", "elevation", "motion", "focus", "base"})
    EXPECT_NE(styles.find(std::string("tokens/") + t + ".css"), std::string::npos) << t;

  // With no script-src to extend, a new one is added. It holds just the hash, because 'none' from
  // default-src would make no sense beside it.
  EXPECT_EQ(assets::policy_with_hashes("default-src 'none'", {"'h'"}), "default-src 'none'; script-src 'h'");
  // Directive names are compared whole: script-src-elem starts with the same letters and is left
  // alone.
  EXPECT_EQ(assets::policy_with_hashes("script-src-elem x; script-src 'self'", {"'h'"}),
            "script-src-elem x; script-src 'self' 'h'");
}

// decode must accept a stream that ends exactly where its bytes do: one byte less, one byte more
// and no bytes at all are each refused, and the untouched stream is the control.
TEST(Assets, BrokenStreamsAndADamagedTable) {
  auto const& good = assets::table_default.records[0];
  std::vector<unsigned char> truncated(good.stored.begin(), good.stored.end() - 1);
  std::vector<unsigned char> longer(good.stored.begin(), good.stored.end());
  longer.push_back(0);
  std::vector<unsigned char> garbage(64, 0xFF);
  EXPECT_TRUE(assets::decode(good.stored).has_value());
  EXPECT_FALSE(assets::decode(truncated).has_value());
  EXPECT_FALSE(assets::decode(longer).has_value());
  EXPECT_FALSE(assets::decode(garbage).has_value());
  EXPECT_FALSE(assets::decode({}).has_value());

  // The same map over streams that do not decode: nothing can be served, not even the document.
  std::vector<assets::Record> records(assets::table_default.records.begin(), assets::table_default.records.end());
  // Each record now points at the same truncated bytes, so that vector has to outlive the
  // provider.
  for (auto& r : records) r.stored = std::span<unsigned char const>(truncated);
  assets::Table damaged = assets::table_default;
  damaged.records = records;
  assets::Provider provider(damaged);
  // The name is still in the map, so the lookup succeeds and the decoding fails. The document,
  // which other paths fall back to, is just as broken, and what remains is a 500 that names the
  // path asked for.
  auto s = assets::serve(provider, "/fallback.css", policy);
  EXPECT_EQ(s.status, 500);
  EXPECT_EQ(s.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(s.body, "asset not found: /fallback.css");
}

// Not a timed test: prints what one decode of the largest file costs, which decides whether the scheme
// callback may decode on the main thread.
TEST(Assets, DecodeTimeOfTheLargestFile) {
  // Size here means decoded size. The strict comparison keeps the first record when two are
  // equally large.
  assets::Record const* largest = &assets::table_default.records[0];
  for (auto const& r : assets::table_default.records)
    if (r.decoded_size > largest->decoded_size) largest = &r;
  constexpr int rounds = 200;
  auto t0 = std::chrono::steady_clock::now();
  // The check sits inside the timed loop, so a decode that fails early cannot pass for a fast one.
  for (int i = 0; i < rounds; ++i) ASSERT_TRUE(assets::decode(largest->stored).has_value());
  // The average over 200 rounds, in microseconds. It is printed and not compared with a limit, so
  // a slow machine does not fail the test.
  auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / rounds;
  std::cout << "decode of " << largest->name << " (" << largest->decoded_size << " bytes): " << us << " us\n";
}

}  // namespace
