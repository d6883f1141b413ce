/*
 * Tests the remembered list of Tarvels kept in a JSON file: its exact text, tolerant reading,
 * lookup, replacement and changes under a lock. Saving writes a temporary file beside the target
 * and renames it into place; read() reports a state together with the list, while load() gives the
 * list alone. One fixture supplies a temporary folder, and a second adds a runtime and a mutex for
 * the functions that load, change and save as one step. Tests that kill a writer or use up
 * descriptors do so in a forked child, so the test process is not harmed.
 */
#include "tarvel/known.hpp"

#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace corvelle;
using namespace corvelle::tarvel;
using namespace corvelle::tarvel::known;
namespace fs = std::filesystem;

namespace {

// 64 characters, the length of a SHA-256 digest in hex.
std::string const fp_a(64, 'a');
std::string const fp_b(64, 'b');

struct KnownTarvelDir : ::testing::Test {
  fs::path dir;
  fs::path file;
  void SetUp() override {
    // mkdtemp() writes the chosen name over the six X, so it needs a string it may change.
    // Afterwards templ holds the real path.
    std::string templ = (fs::temp_directory_path() / "known-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir = templ;
    // The data folder is not made here, so the first save has to create it.
    file = dir / "data" / "tarvels.json";
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner full access again, since remove_all() cannot empty a folder it may not write
    // to. The error_code forms keep the tear-down from throwing.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
  }
};

// Writes directly and not through save(), so a test can put down text that save() would never
// produce.
void write_file(fs::path const& p, std::string const& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_text(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Directory order is unspecified, so the names are sorted. Comparing the whole list also reveals
// stray files beside the expected one.
std::vector<fs::path> entries(fs::path const& dir) {
  std::vector<fs::path> out;
  for (auto const& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

unsigned mode_of(fs::path const& p) {
  struct stat st{};
  // An EXPECT, because GoogleTest's ASSERT macros work only in functions that return void.
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type and keeps the permission bits.
  return st.st_mode & 07777;
}

// The quotes and the line break in the name make each use of this record a test of escaping as
// well.
KnownTarvel full_record() {
  return KnownTarvel{fp_a, "Living \"room\"\n", "TV-9", "tarvelOS 3", "192.168.0.189:8843", 1712345678901, "01HX"};
}

// The name and model are fixed, so tests can expect "Den" and "TV-1" after a probe.
ProbeFacts facts(std::string address, std::optional<std::string> os) {
  return ProbeFacts{TarvelAddress::parse(address).value(), "Den", "TV-1", std::move(os)};
}

// ---------------------------------------------------------------------------------------------------------------

TEST(KnownTarvelFile, WritesTheExactForm) {
  // The text ends at the closing brace, without a line break.
  EXPECT_EQ(KnownTarvels::to_json({}), "{\n  \"tarvels\": []\n}");
  // The second record has just a fingerprint and a time. Its absent fields must be written as null
  // and not left out.
  KnownList list{full_record(), KnownTarvel{fp_b, {}, {}, {}, {}, 5, {}}};
  EXPECT_EQ(KnownTarvels::to_json(list),
            "{\n"
            "  \"tarvels\": [\n"
            "    {\n"
            "      \"fingerprint\": \"" + fp_a + "\",\n"
            "      \"name\": \"Living \\\"room\\\"\\n\",\n"
            "      \"model\": \"TV-9\",\n"
            "      \"os\": \"tarvelOS 3\",\n"
            "      \"address\": \"192.168.0.189:8843\",\n"
            "      \"seenAt\": 1712345678901,\n"
            "      \"tarvelId\": \"01HX\"\n"
            "    },\n"
            "    {\n"
            "      \"fingerprint\": \"" + fp_b + "\",\n"
            "      \"name\": null,\n"
            "      \"model\": null,\n"
            "      \"os\": null,\n"
            "      \"address\": null,\n"
            "      \"seenAt\": 5,\n"
            "      \"tarvelId\": null\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST_F(KnownTarvelDir, RoundTripsThroughTheFile) {
  // Covers what could get lost on the way: text outside ASCII, an IPv6 address with its own port,
  // and a negative time.
  KnownList list{full_record(), KnownTarvel{fp_b, "Caf\u00e9 \u2603", {}, {}, "[fe80::1]:9000", -1, {}}};
  ASSERT_TRUE(KnownTarvels::save(file, list));
  EXPECT_EQ(KnownTarvels::load(file), list);
  auto again = KnownTarvels::read(file);
  EXPECT_EQ(again.state, FileState::read);
  // A record with only fingerprint and seenAt comes back with every other key written as null.
  write_file(file, R"({"tarvels":[{"seenAt":7,"fingerprint":")" + fp_b + R"("}]})");
  // Fields may come in any order when read, here seenAt before the fingerprint. Saving puts them
  // back in the fixed order.
  KnownList sparse = KnownTarvels::load(file);
  ASSERT_EQ(sparse, (KnownList{KnownTarvel{fp_b, {}, {}, {}, {}, 7, {}}}));
  ASSERT_TRUE(KnownTarvels::save(file, sparse));
  EXPECT_NE(read_text(file).find("\"name\": null,\n      \"model\": null,\n      \"os\": null,\n"
                                 "      \"address\": null,\n      \"seenAt\": 7,\n      \"tarvelId\": null"),
            std::string::npos);
}

TEST_F(KnownTarvelDir, ReadsLeniently) {
  struct Case {
    char const* what;
    std::optional<std::string> text;  // no file at all when absent
    FileState state;
    std::size_t records;
  };
  std::string const rec = R"({"fingerprint":")" + fp_a + R"("})";
  // Records may be objects or arrays in field order, unknown keys and extra values are ignored,
  // and a null or absent list is empty. Beyond that reading is strict: one bad record or repeated
  // key makes the whole file unreadable, so a partial list never comes back. 18446744073709551615
  // is 2^64 - 1, too large for a signed 64-bit time.
  Case const cases[] = {
      {"missing file", std::nullopt, FileState::missing, 0},
      {"empty file", "", FileState::unreadable, 0},
      {"blank file", " \n", FileState::unreadable, 0},
      {"empty array", "[]", FileState::read, 0},
      {"empty object", "{}", FileState::read, 0},
      {"null list", R"({"tarvels":null})", FileState::read, 0},
      {"one record", R"({"tarvels":[)" + rec + "]}", FileState::read, 1},
      {"unknown keys", R"({"v":2,"tarvels":[{"x":[1,{"y":2}],"fingerprint":")" + fp_a + R"(","os":null}]})",
       FileState::read, 1},
      {"records as arrays", R"({"tarvels":[[")" + fp_a + R"(","n",null,null,"10.0.0.1:8843",3]]})", FileState::read,
       1},
      {"file as array", R"([[)" + rec + R"(,[")" + fp_b + R"("]]])", FileState::read, 2},
      {"record array with extra values", R"({"tarvels":[[")" + fp_a + R"(",null,null,null,null,null,null,9]]})",
       FileState::read, 1},
      {"surrounding white space", " \n{\"tarvels\":[]}\n\t", FileState::read, 0},
      {"bad JSON", R"({"tarvels":[)", FileState::unreadable, 0},
      {"trailing text", R"({"tarvels":[]} x)", FileState::unreadable, 0},
      {"comment", "{\"tarvels\":[]} // hi", FileState::unreadable, 0},
      {"not an object", "\"tarvels\"", FileState::unreadable, 0},
      {"list is an object", R"({"tarvels":{}})", FileState::unreadable, 0},
      {"tarvels twice", R"({"tarvels":[],"tarvels":[]})", FileState::unreadable, 0},
      {"key twice in a record", R"({"tarvels":[{"fingerprint":")" + fp_a + R"(","os":"a","os":"b"}]})",
       FileState::unreadable, 0},
      {"one bad record among good ones", R"({"tarvels":[)" + rec + R"(,{"name":"x"}]})", FileState::unreadable, 0},
      {"null fingerprint", R"({"tarvels":[{"fingerprint":null}]})", FileState::unreadable, 0},
      {"empty record array", R"({"tarvels":[[]]})", FileState::unreadable, 0},
      {"seenAt as text", R"({"tarvels":[{"fingerprint":"f","seenAt":"5"}]})", FileState::unreadable, 0},
      {"seenAt as fraction", R"({"tarvels":[{"fingerprint":"f","seenAt":1.5}]})", FileState::unreadable, 0},
      {"seenAt too large", R"({"tarvels":[{"fingerprint":"f","seenAt":18446744073709551615}]})",
       FileState::unreadable, 0},
      {"name as number", R"({"tarvels":[{"fingerprint":"f","name":5}]})", FileState::unreadable, 0},
      {"record is text", R"({"tarvels":["f"]})", FileState::unreadable, 0},
      {"not UTF-8", "{\"tarvels\":[{\"fingerprint\":\"\xff\xfe\"}]}", FileState::unreadable, 0},
  };
  for (auto const& c : cases) {
    std::error_code ec;
    // Clears the file left by the row before, or the missing-file row would depend on its place in
    // the table.
    fs::remove(file, ec);
    if (c.text) write_file(file, *c.text);
    auto r = KnownTarvels::read(file);
    EXPECT_EQ(r.state, c.state) << c.what;
    EXPECT_EQ(r.list.size(), c.records) << c.what;
    // load() drops the state, so a missing file and an unreadable one both look like an empty list
    // to its callers.
    EXPECT_EQ(KnownTarvels::load(file).size(), c.records) << c.what;
  }
  // An array gives its values by position: fingerprint, name, model, os, address, seenAt,
  // tarvelId. The null in third place leaves the model empty.
  write_file(file, R"({"tarvels":[[")" + fp_a + R"(","n",null,"os","10.0.0.1:8843",3,"id"]]})");
  EXPECT_EQ(KnownTarvels::load(file), (KnownList{KnownTarvel{fp_a, "n", {}, "os", "10.0.0.1:8843", 3, "id"}}));
}

TEST(KnownTarvelFind, MatchesFingerprintIdOrAddress) {
  KnownList list{
      KnownTarvel{fp_a, {}, {}, {}, "192.168.0.189:8843", {}, "01HXID"},
      KnownTarvel{fp_b, {}, {}, {}, "192.168.0.189:8843", {}, {}},
      KnownTarvel{"c", {}, {}, {}, "tarvel-2.local:9000", {}, {}},
      KnownTarvel{"d", {}, {}, {}, "[fe80::1]:8843", {}, {}},
  };
  struct Case {
    std::string key;
    std::optional<std::string> fingerprint;
  };
  // The same fingerprint in capitals. It must not match, because fingerprints and ids are compared
  // exactly.
  std::string upper = fp_b;
  for (auto& ch : upper) ch = 'B';
  Case const cases[] = {
      {fp_b, fp_b},
      {"01HXID", fp_a},
      {"01hxid", std::nullopt},
      {"192.168.0.189", fp_a},  // the first of two records at one address wins
      {"http://192.168.0.189:8843/", fp_a},
      {"192.168.0.189:80", std::nullopt},
      {"Tarvel-2.Local.:9000", "c"},
      {"tarvel-2.local", std::nullopt},
      {"[FE80::0:1]", "d"},
      {upper, std::nullopt},
      {"", std::nullopt},
      {"nothing", std::nullopt},
  };
  for (auto const& c : cases) {
    auto const* t = KnownTarvels::find(list, c.key);
    if (c.fingerprint) {
      ASSERT_NE(t, nullptr) << c.key;
      EXPECT_EQ(t->fingerprint, *c.fingerprint) << c.key;
    } else {
      EXPECT_EQ(t, nullptr) << c.key;
    }
  }
  // The result points into the list that was passed in, so it is valid only as long as that list
  // lives unchanged.
  EXPECT_EQ(KnownTarvels::find_by_fingerprint(list, "c"), &list[2]);
  // The first record has this as its id, which find() accepts and this function does not.
  EXPECT_EQ(KnownTarvels::find_by_fingerprint(list, "01HXID"), nullptr);
}

TEST(KnownTarvelRefresh, TakesWhatTheProbeSaid) {
  KnownTarvel t = full_record();
  t.refresh(facts("HTTP://10.0.0.7", std::nullopt), 42);
  // The probe's facts replace the old ones even when absent, so os is cleared. The fingerprint and
  // the id are not part of a probe's facts and stay.
  EXPECT_EQ(t, (KnownTarvel{fp_a, "Den", "TV-1", std::nullopt, "10.0.0.7:8843", 42, "01HX"}));
}

TEST_F(KnownTarvelDir, SavesOwnerOnlyAndLeavesNoTemporaryFile) {
  // Neither x nor y exists yet, so this save makes two folders and both must be closed to others.
  fs::path deep = dir / "x" / "y" / "tarvels.json";
  ASSERT_TRUE(KnownTarvels::save(deep, {full_record()}));
  EXPECT_EQ(mode_of(dir / "x"), 0700u);
  EXPECT_EQ(mode_of(dir / "x" / "y"), 0700u);
  EXPECT_EQ(mode_of(deep), 0600u);
  EXPECT_EQ(entries(dir / "x" / "y"), std::vector<fs::path>{"tarvels.json"});
  // A folder that exists already keeps its mode.
  fs::permissions(dir / "x" / "y", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(KnownTarvels::save(deep, {}));
  // 0750 is the mode set just above: all rights for the owner, read and execute for the group.
  EXPECT_EQ(mode_of(dir / "x" / "y"), 0750u);
  EXPECT_EQ(mode_of(deep), 0600u);
}

TEST_F(KnownTarvelDir, TemporaryFileIsNamedAfterTheTarget) {
  auto temp = write_temp(file, "{}");
  ASSERT_TRUE(temp);
  std::string name = temp->filename().string();
  // "tarvels." has 8 characters, followed by 32 hex digits and ".tmp", 44 in all.
  ASSERT_EQ(name.size(), std::string("tarvels.").size() + 32 + 4) << name;
  EXPECT_TRUE(name.starts_with("tarvels."));
  EXPECT_TRUE(name.ends_with(".tmp"));
  EXPECT_EQ(name.substr(8, 32).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  // In a UUID written without dashes the version digit is the thirteenth, at index 12. The 8
  // characters before it put it at index 20 here.
  EXPECT_EQ(name[8 + 12], '4') << "version nibble";
  // The temporary file must lie in the target's folder: a rename replaces a file in one step only
  // within a file system.
  EXPECT_EQ(temp->parent_path(), file.parent_path());
  // The mode is already right before the rename, so the list does not appear under its final name
  // with wider rights.
  EXPECT_EQ(mode_of(*temp), 0600u);
  auto second = write_temp(file, "{}");
  ASSERT_TRUE(second);
  // Two writers at work on one target must not share a temporary file, or each would overwrite the
  // other's text.
  EXPECT_NE(*temp, *second);
}

TEST_F(KnownTarvelDir, FailedSavesReportTheKindAndLeaveNoTrace) {
  // The rename fails: a folder stands where the file should go.
  fs::create_directories(file / "inside");
  // The temporary file can be written here, because the folder exists. The failure comes at the
  // very last step.
  auto r = KnownTarvels::save(file, {full_record()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, "rename");
  EXPECT_EQ(write_error(r.error()), (core::CoreError::make(core::codes::error, "This computer's list of Tarvels could not be written "
                                                      "(is a directory).")));
  // The temporary file is removed after the failed rename, so the folder in the way is the single
  // entry left.
  EXPECT_EQ(entries(file.parent_path()), std::vector<fs::path>{"tarvels.json"});
  EXPECT_TRUE(fs::is_directory(file / "inside"));

  // The folder cannot be made: a file stands where a parent folder should be.
  write_file(dir / "plain", "x");
  auto r2 = KnownTarvels::save(dir / "plain" / "sub" / "tarvels.json", {});
  ASSERT_FALSE(r2);
  // The step tells how far the save got. Here nothing had been written yet.
  EXPECT_EQ(r2.error().step, "create folder");
  EXPECT_EQ(write_error(r2.error()).message, "This computer's list of Tarvels could not be written (not a directory).");
}

TEST(KnownTarvelErrors, NameTheKindShortly) {
  EXPECT_EQ(io_kind_text(std::make_error_code(std::errc::permission_denied)), "permission denied");
  EXPECT_EQ(io_kind_text(std::make_error_code(std::errc::no_such_file_or_directory)), "entity not found");
  EXPECT_EQ(io_kind_text(std::make_error_code(std::errc::no_space_on_device)), "no storage space");
  // EPERM is another number than EACCES, which errc::permission_denied stands for, yet both get
  // the same words.
  EXPECT_EQ(io_kind_text(std::error_code(EPERM, std::system_category())), "permission denied");
}

TEST_F(KnownTarvelDir, AnUnreadableFileIsSetAsideBeforeItIsReplaced) {
  // Valid JSON, but its second record has no fingerprint. The first record could still be rescued
  // by hand, which makes the file worth keeping.
  std::string const bad = R"({"tarvels":[{"fingerprint":")" + fp_a + R"("},{"name":"lost fingerprint"}]})";
  write_file(file, bad);
  ASSERT_TRUE(KnownTarvels::load(file).empty());  // still reads as empty

  std::vector<std::string> log;
  // Receives the lines that save() logs. The other tests leave this argument out.
  auto sink = [&](std::string line) { log.push_back(std::move(line)); };
  ASSERT_TRUE(KnownTarvels::save(file, {KnownTarvel{fp_b, {}, {}, {}, {}, {}, {}}}, sink));

  auto names = entries(file.parent_path());
  ASSERT_EQ(names.size(), 2u);
  // "tarvels.json" is the beginning of the other name, so it sorts first.
  EXPECT_EQ(names[0], "tarvels.json");
  std::string aside = names[1].string();
  ASSERT_TRUE(aside.starts_with("tarvels.json.unreadable-")) << aside;
  std::string ms = aside.substr(std::string("tarvels.json.unreadable-").size());
  // A Unix time in milliseconds has 13 digits, and a time in seconds would be too short. GE leaves
  // room for more digits.
  EXPECT_GE(ms.size(), 13u);
  EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << aside;
  // The old text is kept byte for byte and not written anew from what could be parsed.
  EXPECT_EQ(read_text(file.parent_path() / aside), bad);
  ASSERT_EQ(log.size(), 1u);
  // The log line names the new file, so that a user can find it.
  EXPECT_NE(log[0].find(aside), std::string::npos) << log[0];
  EXPECT_EQ(KnownTarvels::load(file).size(), 1u);

  // Once set aside, later saves replace the now readable file as usual.
  ASSERT_TRUE(KnownTarvels::save(file, {}, sink));
  EXPECT_EQ(entries(file.parent_path()).size(), 2u);
  // The earlier copy stays the only one, and nothing more is logged.
  EXPECT_EQ(log.size(), 1u);

  // A missing file is nothing to keep.
  fs::remove(file);
  ASSERT_TRUE(KnownTarvels::save(file, {}, sink));
  EXPECT_EQ(entries(file.parent_path()).size(), 2u);
  EXPECT_EQ(log.size(), 1u);
}

// ---------------------------------------------------------------------------------------------------------------
// Crash safety: a writer killed at any point leaves either the old or the new list, never a broken file.

TEST_F(KnownTarvelDir, AWriterKilledBeforeTheRenameLosesNothing) {
  KnownList const old_list{full_record()};
  ASSERT_TRUE(KnownTarvels::save(file, old_list));
  std::string const old_text = read_text(file);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Does the first half of a save and stops there. The temporary file is complete, but the
    // rename has not happened.
    auto temp = write_temp(file, KnownTarvels::to_json({}));
    // _exit() skips the exit handlers and buffered output that the child inherited, which would
    // otherwise run or appear twice.
    if (!temp) ::_exit(2);
    ::raise(SIGKILL);  // dies between the write and the rename
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that failed to write leaves with status 2 instead of a signal, so this also proves
  // that the kill came after the write.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  EXPECT_EQ(read_text(file), old_text);
  EXPECT_EQ(KnownTarvels::read(file).state, FileState::read);
  EXPECT_EQ(KnownTarvels::load(file), old_list);
  auto names = entries(file.parent_path());
  ASSERT_EQ(names.size(), 2u);  // the stray temporary file stays beside it
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](fs::path const& p) { return p.extension() == ".tmp"; }),
            1);

  // The stray file must not get in the way of a later save.
  KnownList const new_list{KnownTarvel{fp_b, {}, {}, {}, {}, {}, {}}};
  ASSERT_TRUE(KnownTarvels::save(file, new_list));
  EXPECT_EQ(KnownTarvels::load(file), new_list);
}

TEST_F(KnownTarvelDir, AWriterKilledMidLoopLeavesAWholeList) {
  KnownList const one{full_record()};
  KnownList const two{full_record(), KnownTarvel{fp_b, "second", {}, {}, {}, 1, {}}};
  ASSERT_TRUE(KnownTarvels::save(file, one));

  // The kill lands at a different point of the loop each time. Several rounds give it more chances
  // to hit the middle of a save.
  for (int round = 0; round < 5; ++round) {
    // The child uses the pipe to tell the parent that its loop is under way, so the kill does not
    // come before the first saves.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      // Runs until the parent kills it. Saves alternate, with two for even i and one for odd i, so
      // the file keeps changing.
      for (unsigned i = 0;; ++i) {
        if (!KnownTarvels::save(file, i % 2 ? one : two)) ::_exit(2);
        // After the fourth save. The (void)! form drops the result without a warning about an
        // unused value.
        if (i == 3) (void)!::write(fds[1], "x", 1);
      }
    }
    ::close(fds[1]);
    char c;
    // The parent has closed its own write end, so if the child dies early this returns 0 and fails
    // instead of waiting for ever.
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(fds[0]);
    // A save that failed would have ended the child with status 2 and no signal.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;

    auto r = KnownTarvels::read(file);
    ASSERT_EQ(r.state, FileState::read) << "round " << round;
    // Which list is found depends on the moment of the kill. Either is right, as long as it is
    // whole.
    EXPECT_TRUE(r.list == one || r.list == two) << "round " << round;
    EXPECT_EQ(mode_of(file), 0600u);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Under the known-Tarvel lock

struct KnownLocked : KnownTarvelDir {
  runtime::Runtime rt{4};
  // Handed to each function that loads or changes the file. Changes exclude one another only if
  // they are given the same mutex.
  runtime::AsyncMutex lock;
};

TEST_F(KnownLocked, LooksUpACopy) {
  ASSERT_TRUE(KnownTarvels::save(file, {full_record()}));
  auto by_address = runtime::block_on(rt, lookup(lock, file, "192.168.0.189"));
  ASSERT_TRUE(by_address);
  EXPECT_EQ(*by_address, full_record());
  EXPECT_TRUE(runtime::block_on(rt, lookup(lock, file, "01HX")));
  EXPECT_FALSE(runtime::block_on(rt, lookup(lock, file, "10.0.0.1")));
  EXPECT_TRUE(runtime::block_on(rt, lookup_fingerprint(lock, file, fp_a)));
  // Unlike lookup(), this takes a fingerprint alone, so an address that is in the list finds
  // nothing.
  EXPECT_FALSE(runtime::block_on(rt, lookup_fingerprint(lock, file, "192.168.0.189")));
  // A missing file means not found and is no error.
  EXPECT_FALSE(runtime::block_on(rt, lookup(lock, dir / "none.json", fp_a)));
}

TEST_F(KnownLocked, NoteProbeAddsOrRefreshes) {
  ASSERT_TRUE(KnownTarvels::save(file, {full_record()}));
  // fp_a is in the list already, so its record is refreshed and no second one is added.
  auto r = runtime::block_on(rt, note_probe(lock, file, facts("10.0.0.9:9000", std::nullopt), fp_a));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->address, "10.0.0.9:9000");
  EXPECT_EQ(r->tarvel_id, "01HX");  // kept
  EXPECT_FALSE(r->os);              // cleared: the probe did not report it
  ASSERT_TRUE(r->seen_at);
  // The time is in milliseconds. A value in seconds would be a thousand times smaller and fail
  // here.
  EXPECT_GT(*r->seen_at, 1700000000000);

  auto added = runtime::block_on(rt, note_probe(lock, file, facts("tarvel.local", "os"), fp_b));
  ASSERT_TRUE(added);
  auto list = KnownTarvels::load(file);
  ASSERT_EQ(list.size(), 2u);
  // The refreshed record keeps its place and the new one goes to the end. Both calls return the
  // record as it was saved.
  EXPECT_EQ(list[0], *r);
  EXPECT_EQ(list[1], *added);
  EXPECT_EQ(list[1].address, "tarvel.local:8843");

  // A failed save becomes the list's write error.
  write_file(dir / "plain", "x");
  auto failed = runtime::block_on(rt, note_probe(lock, dir / "plain" / "tarvels.json", facts("10.0.0.1", {}), fp_a));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            (core::CoreError::make(core::codes::error, "This computer's list of Tarvels could not be written (not a directory).")));
}

TEST_F(KnownLocked, ForgetRemovesEveryRecordOfTheFingerprint) {
  KnownTarvel other{fp_b, "Den", {}, {}, "10.0.0.2:8843", 2, {}};
  KnownTarvel third{std::string(64, 'c'), {}, {}, {}, {}, 3, {}};
  // The same record stands first and third, so removing just the first match would leave one
  // behind.
  ASSERT_TRUE(KnownTarvels::save(file, {full_record(), other, full_record(), third}));
  ASSERT_TRUE(runtime::block_on(rt, forget(lock, file, fp_a)));
  EXPECT_EQ(KnownTarvels::load(file), (KnownList{other, third}));

  // Nothing to forget: nothing is written.
  std::string before = read_text(file);
  // A save with the same text would still put a new file in place, so the text alone cannot show
  // that nothing was written.
  auto stamp = fs::last_write_time(file);
  ASSERT_TRUE(runtime::block_on(rt, forget(lock, file, fp_a)));
  EXPECT_EQ(read_text(file), before);
  EXPECT_EQ(fs::last_write_time(file), stamp);
  EXPECT_EQ(entries(file.parent_path()), std::vector<fs::path>{"tarvels.json"});
}

TEST_F(KnownLocked, ConcurrentChangesAreNotLost) {
  constexpr int n = 24;
  std::atomic<int> done{0};
  runtime::Signal all_done;
  for (int i = 0; i < n; ++i) {
    // The lambda captures nothing and takes pointers as parameters. A coroutine's parameters are
    // copied into its frame, but captures live in the lambda object, which is gone once this
    // statement ends while the task still runs.
    runtime::spawn(rt.executor(), [](KnownLocked* self, int i, std::atomic<int>* done,
                                     runtime::Signal* all_done) -> runtime::Task<void> {
      auto r = co_await note_probe(self->lock, self->file, facts("10.0.0." + std::to_string(i + 1), {}),
                                   std::string(63, 'f') + static_cast<char>('a' + i));
      EXPECT_TRUE(r);
      // fetch_add() returns the count before the addition, so the task that brings it to n sets
      // the signal.
      if (done->fetch_add(1) + 1 == n) all_done->set();
    }(this, i, &done, &all_done));
  }
  // The tasks use locals of this test through pointers, so it must wait for them before it goes
  // on.
  runtime::block_on(rt, [](runtime::Signal* s) -> runtime::Task<void> { co_await s->wait(); }(&all_done));
  // If two tasks had loaded the same list, the later save would have dropped the other's record
  // and the count would be below n.
  EXPECT_EQ(KnownTarvels::load(file).size(), static_cast<std::size_t>(n));

  // update() saves only when the change asks for it.
  std::string before = read_text(file);
  auto r = runtime::block_on(rt, update(lock, file, [](KnownList& l) {
                               // The list in memory is emptied, but returning false discards it
                               // and the file stays as it was.
                               l.clear();
                               return false;
                             }));
  ASSERT_TRUE(r);
  EXPECT_EQ(read_text(file), before);
  r = runtime::block_on(rt, update(lock, file, [](KnownList& l) {
                          std::erase_if(l, [](KnownTarvel const& t) { return t.address != "10.0.0.1:8843"; });
                          return true;
                        }));
  ASSERT_TRUE(r);
  EXPECT_EQ(KnownTarvels::load(file).size(), 1u);
}

// A load that could not read the file (rather than one that read something that is not a list) must not become
// a save of the list built on it: that would wipe every remembered Tarvel.
TEST_F(KnownLocked, AChangeWhoseLoadFailedSavesNothing) {
  KnownList five;
  for (char c : std::string("abcde")) five.push_back(KnownTarvel{std::string(64, c), {}, {}, {}, {}, 1, {}});
  ASSERT_TRUE(KnownTarvels::save(file, five));
  std::string const before = read_text(file);

  // The descriptor table is full while the list loads: in a child, so the test's own process keeps its files.
  // (The child has none of the runtime's threads: it runs the update's blocking body, as the pool would.)
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // A small limit lets the loop below fill the table quickly. It holds for the child alone.
    lim.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    while (::dup(0) >= 0) {
    }
    // The change itself would succeed and ask for a save, so the failed load is the one thing that
    // can stop it.
    std::function<bool(KnownList&)> add = [](KnownList& l) {
      l.push_back(KnownTarvel{std::string(64, 'f'), {}, {}, {}, {}, 2, {}});
      return true;
    };
    auto r = util::json_file::change(file, KnownTarvels::format(), add, save_options({}));
    // An EXPECT that fails in the child would not reach the parent, so the outcome travels as the
    // exit status, with 0 for the expected refusal.
    int code = 0;
    if (r) code = 1;
    else if (r.error().step != "read" || r.error().code.value() != EMFILE) code = 2;
    else if (write_error(r.error()).message !=
             "This computer's list of Tarvels could not be written (uncategorized error).")
      code = 3;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the update succeeded, 2: another failure, 3: another text";
  EXPECT_EQ(read_text(file), before);
  // No copy was set aside either. A file that could not be opened is not treated as one with bad
  // contents.
  EXPECT_EQ(entries(file.parent_path()), std::vector<fs::path>{"tarvels.json"});

  // A folder where the file should be cannot be read either: the update fails, the listing is empty.
  fs::path folder = dir / "other" / "tarvels.json";
  fs::create_directories(folder / "inside");
  // forget() has to load the list before it can change it, so it already fails there and the
  // folder is left alone.
  auto r = runtime::block_on(rt, forget(lock, folder, fp_a));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "This computer's list of Tarvels could not be written (is a directory).");
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  EXPECT_TRUE(runtime::block_on(rt, load_list(lock, folder)).empty());
  // failed means that the contents could not be fetched, and unreadable that they were fetched and
  // are not a list. An unreadable file may be set aside and replaced, but a failed read must stop
  // the save.
  EXPECT_EQ(KnownTarvels::read(folder).state, FileState::failed);
}

}  // namespace
