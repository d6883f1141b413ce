// The updater's pure rules: version precedence, the manifest reader, the progress counters, the background
// rule and the failure reasons.
#include "semver/semver.hpp"
#include "update/failure.hpp"
#include "update/manifest.hpp"
#include "update/pace.hpp"
#include "update/policy.hpp"
#include "update/progress.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

namespace corvelle::update {
namespace {

TEST(SemverTest, PrecedenceFollowsTheSemverRules) {
  // Each version ranks strictly below the next one (the list of the SemVer 2.0.0 text and a few more).
  std::vector<std::string> ascending = {
      "0.1.9",         "0.1.31-rc.1",      "0.1.31",       "0.1.32-alpha",      "0.1.32-alpha.1",
      "0.1.32-alpha.beta", "0.1.32-beta", "0.1.32-beta.2", "0.1.32-beta.11", "0.1.32-rc.1",
      "0.1.32",        "0.2.0",            "1.0.0",        "10.0.0",            "18446744073709551615.0.0",
  };
  // Comparing neighbours is enough to fix the whole order, provided the comparison is transitive.
  // Both directions are checked, so a compare that always answers "less" fails.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = semver::parse(ascending[i]);
    auto b = semver::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " / " << ascending[i + 1];
    EXPECT_TRUE(semver::compare(*a, *b) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(semver::compare(*b, *a) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // Build metadata does not count.
  EXPECT_TRUE(semver::compare(*semver::parse("0.1.32+linux.7"), *semver::parse("0.1.32")) == 0);
}

TEST(SemverTest, RefusesWhatIsNoSemanticVersion) {
  // The refusals cover a wrong number of parts, leading zeros (also in a numeric pre-release part
  // such as 01), empty parts, characters outside the allowed set, and a prefix or spaces around
  // the version. 18446744073709551616 is 2^64, one more than fits, and must be refused instead of
  // wrapping to 0.
  for (auto text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                    "1.2.3+", "1.2.3+a_b", "v1.2.3", " 1.2.3", "1.2.3 ", "1.2.-3", "18446744073709551616.0.0",
                    "1.2.3-ä"}) {
    EXPECT_FALSE(semver::parse(text)) << text;
  }
  auto v = semver::parse("1.2.3-rc.1+b.5");
  ASSERT_TRUE(v);
  // The pre-release is split at its dots, with numeric parts kept as text, while the build
  // metadata stays one string.
  EXPECT_EQ(v->prerelease, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "b.5");
}

constexpr auto host = "https://download.corvelle.test";

// `extra` is placed between two members, so it must be empty or end with a comma, as in
// `"notes":"x",`. `platforms` is inserted as raw JSON, which lets the tests pass broken or
// repeated entries.
std::string manifest(std::string platforms, std::string extra = {}) {
  return R"({"version":"0.1.32",)" + extra + R"("platforms":)" + platforms + "}";
}
// An entry with the right form: 64 hex digits as checksum and a signature that is not empty. The
// manifest reader does not verify either against a file. The url goes in without escaping.
std::string entry(std::string url) {
  return R"({"url":")" + url + R"(","sha256":")" + std::string(64, 'a') + R"(","signature":"c2ln"})";
}

constexpr auto here = "linux-x86_64";

TEST(ManifestTest, ReadsThisPlatformsEntry) {
  // The second entry writes the host in capitals and names port 443, which is the default for
  // https, so it is the same origin as `host` and is accepted. The unknown member "extra" must not
  // disturb the reading.
  auto text = manifest(R"({"linux-x86_64":)" + entry("https://download.corvelle.test/a/corvelle") +
                           R"(,"linux-aarch64":)" + entry("https://DOWNLOAD.corvelle.test:443/b") + "}",
                       R"("notes":"Faster installs.","extra":[1],)");
  auto m = read_manifest(text, host, here);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "0.1.32");
  EXPECT_EQ(m->notes, "Faster installs.");
  ASSERT_TRUE(m->entry);
  EXPECT_EQ(m->entry->url, "https://download.corvelle.test/a/corvelle");
  EXPECT_EQ(m->entry->signature, "c2ln");
  auto arm = read_manifest(text, host, "linux-aarch64");
  ASSERT_TRUE(arm && arm->entry);
  // The url comes back as it was written, not in a normalised form.
  EXPECT_EQ(arm->entry->url, "https://DOWNLOAD.corvelle.test:443/b");

  // Missing notes and a missing entry for this platform are no errors; both are just absent from
  // the result.
  auto bare = read_manifest(manifest("{}"), host, here);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->notes);
  EXPECT_FALSE(bare->entry);
}

TEST(ManifestTest, RefusesAnythingLoose) {
  std::string ok = entry("https://download.corvelle.test/a");
  struct Case {
    const char* what;
    std::string text;
  };
  // A repeated member is refused instead of letting the first or last one win, even under another
  // platform's name. The urls must match the scheme, host and port exactly:
  // download.corvelle.test.evil begins with the right host, so comparing only the beginning of the
  // text would accept it.
  std::vector<Case> cases = {
      {"not JSON", "{"},
      {"no version", R"({"platforms":{}})"},
      {"no platforms", R"({"version":"0.1.32"})"},
      {"a version that is no semver", R"({"version":"0.1","platforms":{}})"},
      {"a version given twice", R"({"version":"0.1.32","version":"9.0.0","platforms":{}})"},
      {"a platform given twice", manifest(R"({"linux-x86_64":)" + ok + R"(,"linux-x86_64":)" + ok + "}")},
      {"another platform given twice", manifest(R"({"linux-x86_64":)" + ok + R"(,"a":{},"a":{}})")},
      {"another platform's entry that is no object", manifest(R"({"linux-x86_64":)" + ok + R"(,"a":"x"})")},
      {"another platform's entry that is null", manifest(R"({"a":null,"linux-x86_64":)" + ok + "}")},
      {"an entry without signature",
       manifest(R"({"linux-x86_64":{"url":"https://download.corvelle.test/a","sha256":")" + std::string(64, 'a') +
                R"("}})")},
      {"a short checksum", manifest(R"({"linux-x86_64":{"url":"https://download.corvelle.test/a","sha256":"ab",)"
                                    R"("signature":"c2ln"}})")},
      {"an empty signature",
       manifest(R"({"linux-x86_64":{"url":"https://download.corvelle.test/a","sha256":")" + std::string(64, 'a') +
                R"(","signature":""}})")},
      {"a url of another type", manifest(R"({"linux-x86_64":{"url":1}})")},
      {"plain http", manifest(R"({"linux-x86_64":)" + entry("http://download.corvelle.test/a") + "}")},
      {"another host", manifest(R"({"linux-x86_64":)" + entry("https://evil.test/a") + "}")},
      {"a host that only starts alike", manifest(R"({"linux-x86_64":)" + entry("https://download.corvelle.test.evil/a") + "}")},
      {"another port", manifest(R"({"linux-x86_64":)" + entry("https://download.corvelle.test:8443/a") + "}")},
      {"user info", manifest(R"({"linux-x86_64":)" + entry("https://u:p@download.corvelle.test/a") + "}")},
      {"a relative url", manifest(R"({"linux-x86_64":)" + entry("/a") + "}")},
      {"a url that is not UTF-8", manifest(R"({"linux-x86_64":)" + entry("https://download.corvelle.test/\xff") + "}")},
  };
  for (auto const& c : cases) EXPECT_FALSE(read_manifest(c.text, host, here)) << c.what;
}

TEST(ManifestTest, OtherPlatformsEntriesNeedOnlyBeObjects) {
  std::string ok = entry("https://download.corvelle.test/a");
  // Entries that would be refused for this platform: a wrong type, missing members, plain http,
  // another host, and bytes that are no UTF-8. Under another platform's name they have no effect,
  // as long as each is an object.
  std::vector<std::string> others = {
      R"({"url":1})",
      "{}",
      R"({"url":"http://evil.test/x","sha256":"ab","signature":""})",
      R"({"url":"https://evil.test/x","sha256":")" + std::string(64, 'a') + R"(","signature":"c2ln"})",
      "{\"url\":\"https://download.corvelle.test/\xff\",\"more\":[{}]}",
  };
  for (auto const& other : others) {
    // The foreign entry comes once before and once after this platform's own, so the result cannot
    // depend on the order. In the second text the foreign platform's name itself is not valid
    // UTF-8.
    for (auto const& text : {manifest(R"({"windows-x86_64":)" + other + R"(,"linux-x86_64":)" + ok + "}"),
                             manifest(R"({"linux-x86_64":)" + ok + ",\"linux-\xfe\":" + other + "}")}) {
      auto m = read_manifest(text, host, here);
      ASSERT_TRUE(m) << text << ": " << m.error();
      ASSERT_TRUE(m->entry) << text;
      EXPECT_EQ(m->entry->url, "https://download.corvelle.test/a");
    }
    // A machine with no entry of its own is offered nothing, whatever the others hold.
    auto none = read_manifest(manifest(R"({"windows-x86_64":)" + other + "}"), host, here);
    ASSERT_TRUE(none) << other;
    EXPECT_FALSE(none->entry);
  }
}

TEST(ManifestTest, NotesOverTheLimitOrNotUtf8AreDropped) {
  struct Case {
    const char* what;
    // Inserted as it stands, quotes included, so a case can use escapes or raw bytes that are not
    // valid UTF-8.
    std::string notes_json;  // as written in the manifest
    std::optional<std::string> notes;
  };
  std::string const e_acute = "\xc3\xa9";
  std::string at_limit;
  // Half as many characters as the limit, at two bytes each, fill it exactly. This shows that the
  // limit counts bytes and not characters.
  for (std::size_t i = 0; i < notes_limit / 2; ++i) at_limit += e_acute;
  // The limit applies to the text after its escapes are read. In the case with an escape, 32,767 +
  // 2 + 32,768 = 65,537 characters stand between the quotes, but \n becomes one byte, so the notes
  // have exactly 65,536 bytes and are kept. Notes that are too long or badly encoded are dropped
  // as a whole, never shortened. Empty notes stay present as an empty string.
  std::vector<Case> cases = {
      {"plain notes", R"("Faster installs.")", "Faster installs."},
      {"escapes", R"("caf\u00e9\n\ud83d\ude00")", "caf" + e_acute + "\n\xf0\x9f\x98\x80"},
      {"exactly 64 KiB", "\"" + std::string(notes_limit, 'n') + "\"", std::string(notes_limit, 'n')},
      {"64 KiB of two-byte characters", "\"" + at_limit + "\"", at_limit},
      {"one byte over 64 KiB", "\"" + std::string(notes_limit + 1, 'n') + "\"", std::nullopt},
      {"one character over 64 KiB", "\"" + at_limit + "a\"", std::nullopt},
      {"64 KiB once escapes are read", "\"" + std::string(notes_limit / 2 - 1, 'n') + R"(\n)" +
                                           std::string(notes_limit / 2, 'n') + "\"",
       std::string(notes_limit / 2 - 1, 'n') + "\n" + std::string(notes_limit / 2, 'n')},
      {"a byte that is no UTF-8", "\"Faster\xff installs.\"", std::nullopt},
      {"a cut sequence at the end", "\"Faster \xc3\"", std::nullopt},
      {"an overlong form", "\"\xc0\xaf\"", std::nullopt},
      {"an encoded surrogate", "\"\xed\xa0\x80\"", std::nullopt},
      {"empty notes", R"("")", ""},
  };
  for (auto const& c : cases) {
    auto m = read_manifest(manifest(R"({"linux-x86_64":)" + entry("https://download.corvelle.test/a") + "}",
                                    R"("notes":)" + c.notes_json + ","),
                           host, here);
    ASSERT_TRUE(m) << c.what << ": " << m.error();
    EXPECT_EQ(m->notes, c.notes) << c.what;
    // Dropping the notes must not cost the update itself: the entry is still there.
    EXPECT_TRUE(m->entry) << c.what;
  }
}

TEST(ProgressTest, CountersReportEachWholePercentOnceAndEndAtExactlyOne) {
  DownloadProgress p;
  std::vector<double> seen;
  std::uint64_t total = 1000;
  // 9 of 1000 bytes is 0.9 %, so nothing is reported yet, but the bytes count towards the next
  // percent.
  EXPECT_FALSE(p.on_chunk(9, total));  // below 1 %
  // 9 + 991 = 1000, so the loop ends exactly at the total. The first byte brings the sum to 10,
  // which is 1 %, and after that every tenth byte gives an event: 100 in all.
  for (int i = 0; i < 991; ++i) {
    if (auto e = p.on_chunk(1, total)) {
      EXPECT_EQ(e->phase, Phase::downloading);
      EXPECT_FALSE(e->reason);
      seen.push_back(*e->progress);
    }
  }
  ASSERT_EQ(seen.size(), 100u);
  EXPECT_DOUBLE_EQ(seen.front(), 0.01);
  // Compared exactly and not within a tolerance: the end must be 1.0 itself, not a sum of steps
  // that comes close to it.
  EXPECT_EQ(seen.back(), 1.0);
  // More bytes than announced stay at 1 without another event.
  EXPECT_FALSE(p.on_chunk(50, total));

  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks;
    std::vector<std::optional<double>> events;  // progress of each event, in order
  };
  // An event marks a change and not a chunk. When the total disappears after 50 %, one event
  // without progress follows and the next chunk adds none. A single chunk holding everything gives
  // one event at 1.0 instead of a hundred. One byte of the largest 64-bit total is below 1 % and
  // gives none.
  std::vector<Case> cases = {
      {"no total: nothing at all", {{10, std::nullopt}, {10, std::nullopt}}, {}},
      {"a total of 0 counts as none", {{10, 0}, {10, 0}}, {}},
      {"a total that disappears after a percentage", {{50, 100}, {10, std::nullopt}, {10, std::nullopt}},
       {0.5, std::nullopt}},
      {"one chunk with everything", {{100, 100}}, {1.0}},
      {"a huge total", {{1, std::numeric_limits<std::uint64_t>::max()}}, {}},
  };
  for (auto const& c : cases) {
    // The counter keeps its sum and the last thing it reported, so each case needs a new one.
    DownloadProgress q;
    std::vector<std::optional<double>> got;
    for (auto [len, t] : c.chunks) {
      if (auto e = q.on_chunk(len, t)) got.push_back(e->progress);
    }
    EXPECT_EQ(got, c.events) << c.what;
  }
}

TEST(ProgressTest, EventsAreWrittenInTheirOrder) {
  // The text is compared as a whole, so the order of the members is part of the format, and a
  // missing value is written as null instead of being left out.
  EXPECT_EQ(write_event({Phase::downloading, std::nullopt, std::nullopt}),
            R"({"phase":"downloading","progress":null,"reason":null})");
  EXPECT_EQ(write_event({Phase::downloading, 0.25, std::nullopt}),
            R"({"phase":"downloading","progress":0.25,"reason":null})");
  EXPECT_EQ(write_event({Phase::downloading, 1.0, std::nullopt}),
            R"({"phase":"downloading","progress":1,"reason":null})");
  // JSON has no way to write NaN, so it becomes null and the event remains valid JSON.
  EXPECT_EQ(write_event({Phase::downloading, std::numeric_limits<double>::quiet_NaN(), std::nullopt}),
            R"({"phase":"downloading","progress":null,"reason":null})");
  EXPECT_EQ(write_event({Phase::failed, std::nullopt, FailureReason::read_only}),
            R"({"phase":"failed","progress":null,"reason":"read_only"})");
  EXPECT_EQ(write_event({Phase::restarting, std::nullopt, std::nullopt}),
            R"({"phase":"restarting","progress":null,"reason":null})");
}

TEST(FloorTest, ADownloadBelowTheFloorOverAWindowAfterTheFirstStops) {
  using namespace std::chrono_literals;
  using Clock = DownloadFloor::Clock;
  // Over a window of a minute this asks for 60 * 16,384 = 983,040 bytes. At 15 KiB a second only
  // 921,600 arrive.
  constexpr std::uint64_t floor = 16 * 1024;  // bytes a second, over windows of a minute
  struct Arrival {
    std::chrono::milliseconds at;
    std::uint64_t bytes;
  };
  // Arrivals every `step` from `from` up to `to` (inclusive), each of `bytes`.
  auto every = [](std::chrono::milliseconds from, std::chrono::milliseconds to, std::chrono::milliseconds step,
                  std::uint64_t bytes) {
    std::vector<Arrival> out;
    for (auto t = from; t <= to; t += step) out.push_back({t, bytes});
    return out;
  };
  // Takes its first list by value and appends to that copy. The second list has to start later
  // than the first ends, since arrivals are replayed in the order they stand.
  auto then = [](std::vector<Arrival> a, std::vector<Arrival> const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    std::vector<Arrival> arrivals;
    // Empty when the download must run to its end.
    std::optional<std::chrono::milliseconds> stopped_at;  // the first arrival judged too slow
    std::uint64_t floor = 16 * 1024;
  };
  // The first minute is not judged, so a download that is slow from the start is stopped at 120 s
  // and not at 60 s. In the trickle case the minute before 240 s still reaches back to the last
  // fast arrival at 180 s, whose 1 MiB is above the floor; at 245 s only pieces of 100 bytes are
  // left, and the download stops. A floor of 0 never stops anything.
  std::vector<Case> cases = {
      {"exactly the floor, a second at a time", every(1s, 600s, 1s, floor), std::nullopt},
      {"the floor in a piece a minute", every(60s, 600s, 60s, 60 * floor), std::nullopt},
      {"a slow first minute is forgiven", then({{59s, 1}}, every(60s, 300s, 1s, floor)), std::nullopt},
      {"a byte every ten seconds", every(10s, 300s, 10s, 1), 120s},
      {"15 KiB a second", every(1s, 300s, 1s, 15 * 1024), 120s},
      {"fast, then a trickle", then(every(1s, 180s, 1s, 1u << 20), every(185s, 400s, 5s, 100)), 245s},
      {"no floor at all", every(10s, 600s, 10s, 1), std::nullopt, 0},
  };
  // The times are made up, so ten minutes of download are judged without waiting. Starting 1000
  // hours from the clock's zero shows that time is measured from the given start.
  auto start = Clock::time_point{} + 1000h;
  for (auto const& c : cases) {
    DownloadFloor judge(FloorRule{1min, c.floor}, start);
    std::optional<std::chrono::milliseconds> stopped;
    for (auto const& a : c.arrivals) {
      // on_bytes returns false once the download is too slow. The loop ends there, so `stopped`
      // holds the first such arrival.
      if (!judge.on_bytes(a.bytes, start + a.at)) {
        stopped = a.at;
        break;
      }
    }
    EXPECT_EQ(stopped, c.stopped_at) << c.what << (stopped ? " stopped at " + std::to_string(stopped->count()) : "");
  }
}

TEST(PolicyTest, BackgroundInstallTruthTable) {
  UpdateFailure failed_32{FailureReason::signature, "0.1.32"};
  // A failure recorded without a version. It matches only a call that has no version either.
  UpdateFailure failed_empty{FailureReason::other, ""};
  struct Case {
    bool background, job, hidden;
    std::optional<UpdateFailure> failure;
    std::optional<std::string> version;
    bool expected;
  };
  // An install starts only with background set, no job, hidden set, and no recorded failure for
  // the same version. A missing version compares like an empty one: failed_empty blocks a call
  // without a version but not 0.1.32, while failed_32 blocks 0.1.32 but neither 0.1.33 nor a call
  // without a version.
  std::vector<Case> cases = {
      {true, false, true, std::nullopt, std::nullopt, true},
      {true, false, true, std::nullopt, "0.1.32", true},
      {false, false, true, std::nullopt, "0.1.32", false},
      {true, true, true, std::nullopt, "0.1.32", false},
      {true, false, false, std::nullopt, "0.1.32", false},
      {true, false, true, failed_32, "0.1.32", false},
      {true, false, true, failed_32, "0.1.33", true},
      {true, false, true, failed_32, std::nullopt, true},
      {true, false, true, failed_empty, std::nullopt, false},
      {true, false, true, failed_empty, "0.1.32", true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto const& c = cases[i];
    AutoInstallInputs in{c.background, c.job, c.hidden, c.failure};
    // The rows have no names, so a failure is reported by its position, counted from 0.
    EXPECT_EQ(should_auto_install(in, c.version), c.expected) << "case " << i;
  }
}

TEST(FailureTest, ReasonsByKindAndErrno) {
  struct Case {
    UpdateError error;
    FailureReason reason;
  };
  // For file errors the errno decides. EACCES and EPERM mean missing rights; EROFS and also EXDEV,
  // a rename across file systems, are reported as read_only. A full disk or an I/O error falls
  // under other, as does a version mismatch, which has a kind of its own but no reason of its own.
  std::vector<Case> cases = {
      {{UpdateError::Kind::download, 0, ""}, FailureReason::download},
      {{UpdateError::Kind::signature, 0, ""}, FailureReason::signature},
      {{UpdateError::Kind::version, 0, ""}, FailureReason::other},
      {{UpdateError::Kind::other, 0, ""}, FailureReason::other},
      {UpdateError::io(EACCES, "x"), FailureReason::permission},
      {UpdateError::io(EPERM, "x"), FailureReason::permission},
      {UpdateError::io(EROFS, "x"), FailureReason::read_only},
      {UpdateError::io(EXDEV, "x"), FailureReason::read_only},
      {UpdateError::io(ENOSPC, "x"), FailureReason::other},
      {UpdateError::io(EIO, "x"), FailureReason::other},
  };
  for (auto const& c : cases) EXPECT_EQ(reason_of(c.error), c.reason) << c.error.text;
  // Pins the number that Linux gives this error.
  EXPECT_EQ(EROFS, 30);
  // write_event puts this text into the "reason" member, so changing one of these strings changes
  // what readers of the events receive.
  EXPECT_EQ(reason_text(FailureReason::read_only), "read_only");
  EXPECT_EQ(reason_text(FailureReason::permission), "permission");
  EXPECT_EQ(reason_text(FailureReason::download), "download");
  EXPECT_EQ(reason_text(FailureReason::signature), "signature");
  EXPECT_EQ(reason_text(FailureReason::other), "other");
}

}  // namespace
}  // namespace corvelle::update
