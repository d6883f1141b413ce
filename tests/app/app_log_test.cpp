// The log: what redaction leaves of a message, how a line is shaped and cut, and how the file behaves on disk
// (rotation at 1 MiB, a rename that fails, a folder that cannot be made, many writers at once).
#include "app_fixture.hpp"

#include "log/address.hpp"
#include "log/log.hpp"
#include "log/redact.hpp"
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

using namespace corvelle;

namespace {

// Each row compares the whole result, so it fixes what must survive as well as what must go. Near
// misses sit beside the hits: "code: 123456" after "pairing" is replaced, while seven digits, a
// lower-case "abcd-1234" and "Pair the new Tarvel code 654321" stay as they are. Addresses come
// back normalised too: "/v1/x/../y" turns into "/v1/y" and the user, password and fragment
// disappear.
TEST(AppLog, RedactionTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Authorization: Bearer abc.def", "Authorization: <redacted>"},
      {"set-cookie=sid=1; Path=/\nnext line", "set-cookie: <redacted>\nnext line"},
      {"PROXY-AUTHORIZATION : Basic x", "PROXY-AUTHORIZATION: <redacted>"},
      {"sent bearer tok_123.x~y+z/=", "sent Bearer <redacted>"},
      {R"({"accessToken" : "a b", "tokens":"kept", "Password":"p\nq"})",
       R"({"accessToken":"<redacted>", "tokens":"kept", "Password":"<redacted>"})"},
      {"GET https://u:p@Api.Corvelle.test:8443/v1/x/../y?limit=5&token=abc&sort=a+b#frag done",
       "GET https://api.corvelle.test:8443/v1/y?limit=5&token=<redacted>&sort=a b done"},
      {"see https://store.corvelle.test:443/library? and http://a.test/?& end",
       "see https://store.corvelle.test/library and http://a.test/ end"},
      {"wss://rt.test/app/key?protocol=7&client=js", "wss://rt.test/app/key?protocol=<redacted>&client=<redacted>"},
      {"at http://:80/x nothing", "at <unreadable-address> nothing"},
      {"POST http://[fe80::1]:8843/v1/logs?token=secret123 failed",
       "POST http://[fe80::1]:8843/v1/logs?token=<redacted> failed"},
      {"as https://u:p@ss@h/x now", "as https://h/x now"},
      {"(https://a.test/w/A_(b)?q=[1]&token=t)", "(https://a.test/w/A_(b)?q=<redacted>&token=<redacted>)"},
      {"(https://a.test/p?Tarvel=X%41&CHANNEL=c)", "(https://a.test/p?Tarvel=XA&CHANNEL=c)"},
      {"jwt aaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbbb.cccccccccccccccc end", "jwt <redacted> end"},
      {"code ABCD-1234 and abcd-1234", "code <redacted> and abcd-1234"},
      {"pairing code: 123456", "pairing code: <redacted>"},
      {"Pair new Tarvel code 654321", "Pair new Tarvel code <redacted>"},
      {"Pair the new Tarvel code 654321", "Pair the new Tarvel code 654321"},
      {"code=123456 code 123456 code: 1234567", "code=<redacted> code 123456 code: 1234567"},
      {"update-check 0123456789ABCDEF0123456789abcdef ok", "update-check <redacted> ok"},
      {"nothing secret here", "nothing secret here"},
  };
  for (auto const& c : cases) EXPECT_EQ(log::redact(c.in), c.out) << c.in;
}

// Bad bytes must not hide a secret behind them: in the last row the cut-off sequence becomes one
// replacement character and the header after it is still redacted.
TEST(AppLog, MessagesAreRepairedFlattenedTrimmedAndCut) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\nb\tc\x7f" "d", "a b c d"},
      {"   ", ""},
      {" \xc2\x85 x \xc2\xa0", "x"},  // U+0085 is flattened, U+00A0 is white space
      {"bad \xff\xfe bytes", "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"},
      {"token \xe2\x82 Authorization: x", "token \xEF\xBF\xBD Authorization: <redacted>"},
  };
  for (auto const& c : cases) EXPECT_EQ(log::process_message(c.in), c.out) << c.in;

  // The limit is inclusive: exactly 2000 characters come back unchanged, with no suffix.
  std::string exact(2000, 'x');
  EXPECT_EQ(log::process_message(exact), exact);
  // The limit counts characters, not bytes. Here 1999 letters and two 2-byte characters make 2001
  // characters in 2003 bytes, so the first "é" is kept whole and the suffix counts the one left
  // out.
  std::string longer = std::string(1999, 'x') + "\xc3\xa9\xc3\xa9";  // 2001 characters
  EXPECT_EQ(log::process_message(longer), std::string(1999, 'x') + "\xc3\xa9\xE2\x80\xA6(+1 more)");
  EXPECT_TRUE(log::exceeds_chars(longer, 2000));
  EXPECT_FALSE(log::exceeds_chars(exact, 2000));
  // Whatever comes in, the line is valid UTF-8 and bounded.
  std::string junk;
  // 7919 leaves 239 modulo 256, which is odd, so the low byte passes through all 256 values every
  // 256 steps, control bytes and invalid UTF-8 included.
  for (int i = 0; i < 20000; ++i) junk.push_back(static_cast<char>(i * 7919));
  auto out = log::process_message(junk);
  EXPECT_TRUE(util::utf8::is_valid(out));
  // At most 2000 kept characters of up to 4 bytes each, with 32 bytes of room for the "(+N more)"
  // suffix.
  EXPECT_LE(out.size(), 2000u * 4 + 32);
}

TEST(AppLog, LinesHaveTimeTagAndMessage) {
  apptest::AppFixture f;
  log::write(*f.app, "app", "Corvelle 0.1.31 started on linux");
  log::write(*f.app, "agent", "refresh with Bearer abc");
  auto text = apptest::read_text(f.root / "logs" / "corvelle.log");
  // regex_match has to cover the whole file, so a third line, a missing newline or swapped lines
  // fail. The second line also shows that log::write redacts by itself.
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} app: Corvelle 0\.1\.31 started on linux\n)"
                  R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} agent: refresh with Bearer <redacted>\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  // The log is private to its user: 0700 on the folder and 0600 on the file. The 0777 mask removes
  // the file type bits.
  struct stat st {};
  ASSERT_EQ(::stat((f.root / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((f.root / "logs" / "corvelle.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  lib::App bare(apptest::test_build(), {}, "/x");
  log::write(bare, "app", "before setup");  // no Log registered: nothing, no failure
}

TEST(AppLog, RotatesAtOneMebibyteAndSurvivesAFailedRename) {
  auto root = apptest::temp_folder("log");
  log::Log l(root);
  // The size is checked before a line is added, not after. At one byte under rotate_at the line
  // still goes into this file and takes it past the limit; the next call then moves the file away.
  apptest::write_text(l.file(), std::string(log::rotate_at - 1, 'a'));
  log::write_log_line(l, "app", "still here");  // 1 byte short: appended
  EXPECT_FALSE(std::filesystem::exists(l.previous()));
  log::write_log_line(l, "app", "first of the new file");
  EXPECT_TRUE(std::filesystem::exists(l.previous()));
  EXPECT_NE(apptest::read_text(l.previous()).find("still here"), std::string::npos);
  auto fresh = apptest::read_text(l.file());
  EXPECT_NE(fresh.find("first of the new file"), std::string::npos);
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);

  // A rename that fails (the old generation is a folder that is not empty): the file goes on growing and each
  // later line tries again.
  std::filesystem::remove(l.previous());
  std::filesystem::create_directories(l.previous() / "blocker");
  apptest::write_text(l.file(), std::string(log::rotate_at, 'b'));
  {
    // With fd back at -1, the value for no open file, the next line opens the path again and meets
    // the full file just put there. Closing without the reset would leave a dead descriptor number
    // in use.
    std::lock_guard lock(l.mutex);
    if (l.fd >= 0) ::close(l.fd), l.fd = -1;
  }
  log::write_log_line(l, "app", "kept despite the rename");
  // Growing past rotate_at proves the line was appended to the full file rather than dropped with
  // the failed rename.
  EXPECT_GT(std::filesystem::file_size(l.file()), log::rotate_at);
  std::filesystem::remove_all(l.previous());
  log::write_log_line(l, "app", "rotated now");
  // A plain existence check would not do, because a folder stood at this path a moment ago.
  EXPECT_TRUE(std::filesystem::is_regular_file(l.previous()));
  EXPECT_NE(apptest::read_text(l.file()).find("rotated now"), std::string::npos);
  std::filesystem::remove_all(root);
}

TEST(AppLog, ALineThatCannotBeWrittenIsLostAndTheNextOneTriesAgain) {
  auto root = apptest::temp_folder("log");
  // A file where the log folder should be: the folder cannot be made, even as root.
  apptest::write_text(root / "logs", "not a folder");
  log::Log l(root / "logs");
  log::write_log_line(l, "app", "lost");
  // A failed open leaves fd at -1, which lets the same Log try again on its next line once the
  // obstacle is gone.
  EXPECT_EQ(l.fd, -1);
  std::filesystem::remove(root / "logs");
  log::write_log_line(l, "app", "written");
  auto text = apptest::read_text(l.file());
  // The failed line is not kept for later: only the second one reaches the file.
  EXPECT_EQ(text.find("lost"), std::string::npos);
  EXPECT_NE(text.find("written"), std::string::npos);
  std::filesystem::remove_all(root);
}

TEST(AppLog, LinesFromManyThreadsNeverInterleave) {
  auto root = apptest::temp_folder("log");
  log::Log l(root);
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&l, t] {
      // The letter follows from the writer's number, 3 giving 300 times "d", so a mixed line
      // betrays itself. A line takes 341 bytes, and 2400 of them about 818,000, which stays below
      // the rotation size and keeps them in one file.
      for (int i = 0; i < 300; ++i) log::write_log_line(l, "agent", "writer " + std::to_string(t) + " " + std::string(300, 'a' + t));
    });
  }
  for (auto& w : writers) w.join();
  auto text = apptest::read_text(l.file());
  std::regex line(R"(\S+ \S+ agent: writer (\d) ([a-h]{300}))");
  std::size_t count = 0, at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    std::smatch m;
    std::string one = text.substr(at, nl - at);
    ASSERT_TRUE(std::regex_match(one, m, line)) << one.substr(0, 80);
    EXPECT_EQ(m[2].str(), std::string(300, static_cast<char>('a' + std::stoi(m[1].str()))));
    ++count;
    at = nl + 1;
  }
  // 8 writers with 300 lines each: whole lines are not enough, none may be missing either.
  EXPECT_EQ(count, 2400u);
  std::filesystem::remove_all(root);
}

}  // namespace
