// Tarvel tokens: the entry name, the stored token, the files of earlier tools and the search for a usable token.
#include "shared/folders.hpp"
#include "runtime/runtime.hpp"
#include "store/keychain_store.hpp"
#include "store/memory_store.hpp"
#include "tarvel/tokens.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>

#include <filesystem>
#include <fstream>
#include <map>

namespace tokens = corvelle::tarvel::tokens;
namespace store = corvelle::store;
namespace runtime = corvelle::runtime;
namespace fs = std::filesystem;
using tokens::TokenCheck;
using Op = store::MemoryStore::Op;

namespace {

// A well-formed fingerprint: 64 lower-case hex digits. The entry name is built from it, so tests
// that look into the store find the token under "tarvel-token." followed by this text.
std::string const fp(64, 'c');

// Binary mode keeps the bytes exactly as given, which the cases with broken UTF-8 need. The stream
// is a temporary that closes at the end of its statement, so the file is complete when this
// returns.
void write_file(fs::path const& p, std::string const& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/corvelle-tokens.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    // With an error code remove_all reports a failure instead of throwing, and a destructor must
    // not throw.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A Tarvel's answers to token checks, by token; every check is recorded.
struct FakeChecks {
  std::map<std::string, TokenCheck> answers;
  std::vector<std::string> asked;

  // The checker keeps a pointer to this object, so the object has to outlive every lookup that
  // uses it.
  tokens::TokenChecker checker() {
    return [this](std::string token) -> runtime::Task<TokenCheck> {
      asked.push_back(token);
      auto it = answers.find(token);
      // A token without a set answer counts as Unsure, so a test lists only the tokens that are to
      // be accepted or rejected.
      co_return it == answers.end() ? TokenCheck::Unsure : it->second;
    };
  }
};

TEST(TarvelTokens, EntryName) {
  EXPECT_EQ(tokens::entry_name(fp).value(), "tarvel-token." + fp);
  // Each value breaks the rule in one way: upper case, one digit short, one digit too many, a
  // letter outside hex, and nothing at all.
  for (std::string bad : {std::string(64, 'C'), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g'),
                          std::string()}) {
    auto r = tokens::entry_name(bad);
    ASSERT_TRUE(r.has_error()) << bad;
    EXPECT_EQ(r.error(), store::StoreError::invalid_name());
  }
}

TEST(TarvelTokens, StoreErrorIsASentence) {
  auto e = tokens::store_error(store::StoreError::invalid_name());
  EXPECT_EQ(e.code, "error");
  EXPECT_EQ(e.message, "That is not a name a secret can be kept under.");
  EXPECT_EQ(tokens::store_error(store::StoreError::failed("the keychain could not be opened")).message,
            "The secret store failed: the keychain could not be opened.");
  // No Tarvel took part in a store failure, so the fields for its message and HTTP status stay
  // empty.
  EXPECT_FALSE(e.tarvelMessage);
  EXPECT_FALSE(e.httpStatus);
}

TEST(TarvelTokens, LegacyFileName) {
  // Dots and colons each become one underscore and brackets stay, so the two colons in fe80::1
  // give two underscores.
  EXPECT_EQ(tokens::legacy_file_name("192.168.0.189:8843"), "192_168_0_189_8843");
  EXPECT_EQ(tokens::legacy_file_name("[fe80::1]:8843"), "[fe80__1]_8843");
  EXPECT_EQ(tokens::legacy_file_name("tarvel.local:8843"), "tarvel_local_8843");
}

TEST(TarvelTokens, PushCandidateTrimsAndDropsRepeats) {
  std::vector<std::string> c;
  tokens::push_candidate(c, "  tok-1\n");
  // Repeats are found after trimming: this equals the first token once its spaces and newline are
  // gone.
  tokens::push_candidate(c, "tok-1");
  // Only white space, so nothing is left after trimming and nothing is added.
  tokens::push_candidate(c, " \t\r\n");
  // Trimming also covers spaces outside ASCII, here U+00A0 in front and U+3000 behind.
  tokens::push_candidate(c, "\u00a0tok-2\u3000");
  EXPECT_EQ(c, (std::vector<std::string>{"tok-1", "tok-2"}));
}

struct Legacy : ::testing::Test {
  TempDir tmp;
  // Built from tmp.path, so tmp has to be declared first. Neither folder exists until a test
  // writes into it.
  tokens::LegacyDirs dirs{tmp.path / "roaming", tmp.path / "config"};
  fs::path token_file(std::string const& display) {
    return *dirs.roaming / "tarvel-tokens" / tokens::legacy_file_name(display);
  }
};

TEST_F(Legacy, CandidatesInOrderWithoutBlanksOrRepeats) {
  std::string const addr = "192.168.0.189:8843";
  write_file(token_file(addr), "file-token\n");
  // Only the entry for the asked address counts. The other address and the value that is not a
  // string are passed over without spoiling the file.
  write_file(*dirs.config / "tokens.json",
             R"({"192.168.0.189:8843":" json-token ","192.168.0.7:8843":"other","x":1})");
  // The token file comes before tokens.json, and this order decides which token the Tarvel is
  // asked about first.
  EXPECT_EQ(tokens::legacy_candidates(dirs, addr), (std::vector<std::string>{"file-token", "json-token"}));

  write_file(*dirs.config / "tokens.json", R"({"192.168.0.189:8843":"file-token"})");
  EXPECT_EQ(tokens::legacy_candidates(dirs, addr), (std::vector<std::string>{"file-token"}));
}

TEST_F(Legacy, UnreadableFilesAreSkipped) {
  std::string const addr = "10.0.0.2:8843";
  struct Case {
    std::string token_file;  // empty: no file
    std::string json;        // empty: no file
    std::vector<std::string> want;
  };
  Case const cases[] = {
      {"", "", {}},
      {"", "not json", {}},
      {"", R"(["10.0.0.2:8843"])", {}},
      {"", R"({"10.0.0.2:8843":42})", {}},
      {"", R"({"10.0.0.2":"no-port"})", {}},
      {"\xff\xfe bad utf-8", R"({"10.0.0.2:8843":"from-json"})", {"from-json"}},
      {"   \n", "", {}},
      {"from-file", "{broken", {"from-file"}},
  };
  for (auto const& c : cases) {
    // Files left by the case before would add their tokens to this one. write_file makes the
    // folders again.
    fs::remove_all(tmp.path);
    if (!c.token_file.empty()) write_file(token_file(addr), c.token_file);
    if (!c.json.empty()) write_file(*dirs.config / "tokens.json", c.json);
    EXPECT_EQ(tokens::legacy_candidates(dirs, addr), c.want) << c.token_file << " / " << c.json;
  }
  // The last case's files are still on disk, but without folders set there is nowhere to look.
  EXPECT_TRUE(tokens::legacy_candidates(tokens::LegacyDirs{}, addr).empty());
}

// Whatever lies at those paths is read only when it is a small regular file, and never waited on.
TEST_F(Legacy, OnlySmallRegularFilesAreRead) {
  std::string const addr = "10.0.0.3:8843";
  // Builds valid JSON of exactly the given size by padding a second entry. The opening text takes
  // 37 bytes and the closing quote and brace 2, so 1048576 bytes need 1048537 of padding. A size
  // below 39 would make the unsigned subtraction wrap.
  auto json_with = [&](std::size_t size) {
    std::string text = R"({"10.0.0.3:8843":"json-token","pad":")";
    text += std::string(size - text.size() - 2, 'x');
    return text + "\"}";
  };
  struct Case {
    char const* what;
    // Returns nothing because ASSERT_EQ, used in the first case, leaves its function with a plain
    // return.
    std::function<void()> make;
    std::vector<std::string> want;
  };
  Case const cases[] = {
      {"a FIFO and a 1 MiB file",
       [&] {
         fs::create_directories(token_file(addr).parent_path());
         ASSERT_EQ(::mkfifo(token_file(addr).c_str(), 0600), 0);
         write_file(*dirs.config / "tokens.json", json_with(1u << 20));
       },
       {}},
      {"a file of exactly the limit",
       [&] { write_file(*dirs.config / "tokens.json", json_with(tokens::legacy_file_limit)); },
       {"json-token"}},
      {"one byte over the limit",
       [&] { write_file(*dirs.config / "tokens.json", json_with(tokens::legacy_file_limit + 1)); },
       {}},
      {"a symbolic link and a folder",
       [&] {
         // The link's target is a small regular file with a usable token, so being a link is the
         // only reason to skip it.
         write_file(tmp.path / "elsewhere", "linked-token");
         fs::create_directories(token_file(addr).parent_path());
         fs::create_symlink(tmp.path / "elsewhere", token_file(addr));
         fs::create_directories(*dirs.config / "tokens.json");
       },
       {}},
  };
  for (auto const& c : cases) {
    fs::remove_all(tmp.path);
    fs::create_directories(tmp.path);
    c.make();
    // Opening a FIFO for reading normally blocks until a writer comes. The read runs on its own
    // thread so that the test can notice this instead of hanging with it.
    auto reading = std::async(std::launch::async, [&] { return tokens::legacy_candidates(dirs, addr); });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let a reader stuck on the FIFO go before failing.
      int fd = ::open(token_file(addr).c_str(), O_WRONLY | O_NONBLOCK);
      // With the write end opened and closed again the reader meets the end of the file, so the
      // get below can return. O_NONBLOCK makes the open fail at once if nobody is reading.
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << c.what << ": the read waited";
    }
    EXPECT_EQ(reading.get(), c.want) << c.what;
  }
}

TEST(TarvelTokens, LegacyDirsFromTheResolvedFolders) {
  auto dirs_for = [](std::map<std::string, std::string> vars) {
    // The variables come from this map and not from the process, so the result does not depend on
    // the machine the test runs on.
    auto env = [vars = std::move(vars)](char const* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    auto f = corvelle::core::resolve_folders("app.x", env);
    // ASSERT_TRUE cannot be used in a lambda that returns a value, so a failure is recorded here
    // and empty folders are returned.
    EXPECT_TRUE(f);
    return f ? tokens::LegacyDirs{f->legacy_roaming_dir, f->legacy_config_dir} : tokens::LegacyDirs{};
  };
  // XDG_DATA_HOME moves only the roaming folder; the config folder still follows HOME. Without it
  // the roaming folder falls back to .local/share under HOME.
  auto d = dirs_for({{"HOME", "/home/someone"}, {"XDG_DATA_HOME", "/data/someone"}});
  EXPECT_EQ(d.roaming, fs::path("/data/someone/corvelle"));
  EXPECT_EQ(d.config, fs::path("/home/someone/.config/tarvel-connect"));
  EXPECT_EQ(dirs_for({{"HOME", "/home/someone"}}).roaming, fs::path("/home/someone/.local/share/corvelle"));
}

struct Usable : Legacy {
  runtime::Runtime rt{2};
  std::shared_ptr<store::MemoryStore> memory = std::make_shared<store::MemoryStore>();
  FakeChecks tarvel;
  std::string const addr = "192.168.0.189:8843";

  // Runs the whole search and waits for it. An error means the store failed, an empty optional
  // means no candidate was accepted, and otherwise the value is the token to use.
  boost::system::result<std::optional<std::string>, corvelle::core::CoreError> usable(std::string fingerprint = fp) {
    return runtime::block_on(rt, tokens::usable_token(memory, dirs, fingerprint, addr, tarvel.checker()));
  }
};

TEST_F(Usable, AStoredTokenIsUsedWithoutAskingTheTarvel) {
  ASSERT_TRUE(runtime::block_on(rt, tokens::save_token(memory, fp, "stored")));
  write_file(token_file(addr), "legacy");
  // Were the Tarvel asked, it would reject this token. Getting it back shows that a stored token
  // ends the search before any check or legacy file counts.
  tarvel.answers["stored"] = TokenCheck::Rejected;
  EXPECT_EQ(usable().value(), "stored");
  EXPECT_TRUE(tarvel.asked.empty());
}

TEST_F(Usable, TheFirstAcceptedCandidateIsStoredAndReturned) {
  write_file(token_file(addr), "rejected-one\n");
  write_file(*dirs.config / "tokens.json", R"({"192.168.0.189:8843":"accepted-one"})");
  tarvel.answers["rejected-one"] = TokenCheck::Rejected;
  tarvel.answers["accepted-one"] = TokenCheck::Accepted;
  EXPECT_EQ(usable().value(), "accepted-one");
  // The rejected token is asked about first because it lies in the token file, and its rejection
  // moves the search on to tokens.json.
  EXPECT_EQ(tarvel.asked, (std::vector<std::string>{"rejected-one", "accepted-one"}));
  EXPECT_EQ(memory->entries().at("tarvel-token." + fp), "accepted-one");

  // The next call finds it stored and neither reads the files nor asks the Tarvel.
  fs::remove_all(tmp.path);
  tarvel.asked.clear();
  EXPECT_EQ(usable().value(), "accepted-one");
  EXPECT_TRUE(tarvel.asked.empty());
}

TEST_F(Usable, TheSameTokenInBothFilesIsTriedOnce) {
  write_file(token_file(addr), "same\n");
  write_file(*dirs.config / "tokens.json", R"({"192.168.0.189:8843":"same"})");
  EXPECT_EQ(usable().value(), std::nullopt);  // the Tarvel is unsure: skipped, not stored
  EXPECT_EQ(tarvel.asked, (std::vector<std::string>{"same"}));
  EXPECT_TRUE(memory->entries().empty());
}

TEST_F(Usable, StoreFailuresBecomeErrorCode) {
  // The failure stays set until it is cleared with nullopt, as done below before the set operation
  // is made to fail.
  memory->fail(Op::get, store::StoreError::failed("the keychain could not be opened"));
  auto r = usable();
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().code, "error");
  EXPECT_EQ(r.error().message, "The secret store failed: the keychain could not be opened.");

  // Storing an accepted candidate fails: the candidate is not returned.
  memory->fail(Op::get, std::nullopt);
  memory->fail(Op::set, store::StoreError::failed("the keychain failed"));
  write_file(token_file(addr), "good");
  tarvel.answers["good"] = TokenCheck::Accepted;
  r = usable();
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().message, "The secret store failed: the keychain failed.");
  // The error must not carry the token that could not be stored.
  EXPECT_EQ(r.error().message.find("good"), std::string::npos);
}

TEST_F(Usable, AnUpperCaseFingerprintNeverReachesTheStore) {
  auto r = usable(std::string(64, 'C'));
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().message, "That is not a name a secret can be kept under.");
  // The name is checked before the store is called, so the counts stay at zero for reading here
  // and for saving below.
  EXPECT_EQ(memory->calls(Op::get), 0u);
  EXPECT_EQ(runtime::block_on(rt, tokens::save_token(memory, std::string(64, 'C'), "t")).error(),
            store::StoreError::invalid_name());
  EXPECT_EQ(memory->calls(Op::set), 0u);
}

// Against the real keyring of the sealed test run.
TEST(TarvelTokensKeychain, SaveLoadReplaceDelete) {
  runtime::Runtime rt{2};
  // The process id in the service name keeps runs at the same time from sharing entries.
  store::SecretStoreHandle keychain =
      std::make_shared<store::KeychainStore>("app.corvelle.desktop.tokens-test-" + std::to_string(getpid()));
  std::string const f(64, 'e');
  // A missing entry is a success with an empty value, not an error.
  EXPECT_EQ(runtime::block_on(rt, tokens::stored_token(keychain, f)).value(), std::nullopt);
  ASSERT_TRUE(runtime::block_on(rt, tokens::save_token(keychain, f, "token-1")));
  // Saving again under the same fingerprint replaces the token, as the read below shows.
  ASSERT_TRUE(runtime::block_on(rt, tokens::save_token(keychain, f, "token-2")));
  EXPECT_EQ(runtime::block_on(rt, tokens::stored_token(keychain, f)).value(), "token-2");
  ASSERT_TRUE(runtime::block_on(rt, tokens::delete_token(keychain, f)));
  EXPECT_EQ(runtime::block_on(rt, tokens::stored_token(keychain, f)).value(), std::nullopt);
  // Deleting an entry that is already gone also succeeds, so callers need not look first.
  EXPECT_TRUE(runtime::block_on(rt, tokens::delete_token(keychain, f)));
}

}  // namespace
