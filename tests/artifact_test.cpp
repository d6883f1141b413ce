// The artifacts folder's names and reuse rule on a real folder, hashing and checking files, and the pure
// decisions of the install pipeline (downgrade refusals, which listed app is the installed build, the
// Tarvel's answer to an upload).
#include "kit/http_server.hpp"
#include "kit/multipart_digest.hpp"
#include "kit/test_core.hpp"
#include "pipeline/artifact.hpp"
#include "pipeline/install.hpp"
#include "tarvel/api.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>

namespace corvelle {
namespace {

namespace fs = std::filesystem;
using pipeline::ArtifactRequest;

// Checks the pipeline's naming, lookup, hashing and decision functions mostly through tables,
// where a row holds an input and its expected result, so a new case is usually one more row. Tests
// that touch the disk build their own kit::TestCore, write below its root and hand the hashing
// functions to its run; the decision tests work on literals. Expected digests come from the kit's
// byte generator and hash helper, which also feed the last test, on the kit's own upload reader.
// The C locale is process-wide state, so the test that changes it puts it back.
TEST(ArtifactNames, SafeIdsAndFileNames) {
  // The rows hold both sides of the length limit: 128 characters pass, 129 fail. A dot may stand
  // inside or at the end but not first, which also rules out "..". Separators, spaces and
  // non-ASCII letters are refused.
  struct Id {
    std::string id;
    bool safe;
  } ids[] = {{"01HBUILD", true},         {"a.b_c-d", true},      {std::string(128, 'a'), true},
             {std::string(129, 'a'), false}, {"", false},         {".hidden", false},
             {"a/b", false},             {"..", false},          {"a b", false},
             {"caf\u00e9", false},       {"a\\b", false},        {"x.", true}};
  for (auto const& row : ids) EXPECT_EQ(pipeline::is_safe_artifact_id(row.id), row.safe) << row.id;

  // Cycling through the alphabet makes the kept part recognisable: the expected substr(20) starts
  // at 'u' and holds the last 80 characters. With one repeated letter, keeping the first 80 would
  // pass as well.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>('a' + i % 26);
  // A replaced character gives one underscore whatever its byte length, while an invalid byte
  // counts by itself: the accented letter and the space give "__", and so do \xff\xfe. Leading
  // dots go, and a name with nothing left becomes "artifact". The last row has 79 + 2 = 81
  // characters in 83 bytes and loses just one x, so the limit of 80 counts characters, not bytes.
  struct Name {
    std::string in, out;
  } names[] = {{"game-1.0-3.apk", "game-1.0-3.apk"},
               {hundred, hundred.substr(20)},
               {"..a", "a"},
               {"...", "artifact"},
               {"", "artifact"},
               {"caf\u00e9 au lait.apk", "caf__au_lait.apk"},
               {"\xff\xfe.apk", "__.apk"},
               {"a/../../etc/passwd", "a_.._.._etc_passwd"},
               {std::string(79, 'x') + "\u00e9\u00e9", std::string(78, 'x') + "__"}};
  for (auto const& row : names) EXPECT_EQ(pipeline::artifact_file_name(row.in), row.out) << row.in;
}

TEST(ArtifactNames, FindsTheFirstFinishedFileOfTheBuildOnly) {
  kit::TestCore t;
  fs::path dir = t.root() / "artifacts";
  EXPECT_FALSE(pipeline::find_existing_download(dir, "B1")) << "no folder";
  // Near misses around the two good files: unfinished .part files, names without the hyphen after
  // the id, and B10, which begins with B1 but is another build. B1-b.apk is written before
  // B1-a.apk, so creation order cannot pass for name order.
  for (auto name : {"B1-z.part", "B1-b.apk", "B1-a.apk", "B1.apk", "B1.job.part", "B10-a.apk", "B2-a.apk"})
    kit::TestCore::write_file(dir / name, "x");
  // The folder and both links sort before B1-a.apk because '0' comes before 'a'. A lookup that
  // took the first matching name without checking what it is would return the folder or the
  // dangling link once B1-00link is removed.
  fs::create_directories(dir / "B1-0folder");
  fs::create_symlink(dir / "B1-a.apk", dir / "B1-00link");
  fs::create_symlink(dir / "missing", dir / "B1-01dangling");
  kit::TestCore::write_file(dir / "B1-\xff.apk", "x");  // not UTF-8

  EXPECT_EQ(pipeline::find_existing_download(dir, "B1"), dir / "B1-00link") << "a link counts as its file";
  fs::remove(dir / "B1-00link");
  EXPECT_EQ(pipeline::find_existing_download(dir, "B1"), dir / "B1-a.apk");
  EXPECT_EQ(pipeline::find_existing_download(dir, "B10"), dir / "B10-a.apk");
  EXPECT_FALSE(pipeline::find_existing_download(dir, "B3"));
  // Read as a path from dir, this id leads back into the same folder, where B1 does have finished
  // files. The empty result therefore has to come from the rule on ids.
  EXPECT_FALSE(pipeline::find_existing_download(dir, "../artifacts/B1")) << "an unsafe id is never looked up";
  EXPECT_FALSE(pipeline::find_existing_download(dir, ".B1"));
}

TEST(ArtifactChecksum, HashesAndChecksFiles) {
  kit::TestCore t;
  fs::path file = t.root() / "f.bin";
  // The size is 3145745 bytes: three whole MiB and a tail of 17, so a hash that dropped the last
  // short read would differ.
  std::string bytes = kit::generated_bytes(0, (3u << 20) + 17);  // more than one 1 MiB read
  kit::TestCore::write_file(file, bytes);
  const std::string digest = kit::sha256_hex(bytes);
  auto upper = digest;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto hashed = t.run(pipeline::hash_file(file));
  ASSERT_TRUE(hashed);
  EXPECT_EQ(*hashed, digest);
  // generated_sha256 is given a size alone, so it must describe the same bytes that
  // generated_bytes yields for a first argument of 0.
  EXPECT_EQ(kit::generated_sha256(bytes.size()), digest);

  const std::string mismatch =
      "The downloaded file does not match the checksum recorded for this build. Nothing was installed.";
  const std::string malformed = "The checksum recorded for this build is malformed, so nothing was installed.";
  // No recorded checksum passes, since there is nothing to compare, but an empty one is malformed.
  // So are 63 digits and 64 characters ending in 'g', while upper-case hex is accepted. A path
  // that cannot be read gives its own message instead of a mismatch.
  struct Row {
    fs::path path;
    std::optional<std::string> recorded;
    std::optional<std::string> failure;
  } rows[] = {
      {file, digest, std::nullopt},
      {file, upper, std::nullopt},
      {file, std::nullopt, std::nullopt},
      {file, std::string(64, '0'), mismatch},
      {file, digest.substr(1), malformed},
      {file, "", malformed},
      {file, std::string(63, 'a') + "g", malformed},
      {t.root() / "missing", digest, "The file could not be read (entity not found)."},
      {t.root(), digest, "The file could not be read (is a directory)."},
  };
  for (auto const& row : rows) {
    auto r = t.run(pipeline::verify_artifact_checksum(row.path, row.recorded));
    EXPECT_EQ(r.has_value(), !row.failure) << row.recorded.value_or("none");
    if (!r && row.failure) {
      EXPECT_EQ(r.error().message, *row.failure);
    }
    if (!r) {
      EXPECT_FALSE(r.error().tarvel_message);
    }
  }
}

TEST(InstallDecisions, VersionDowngradeReadsEveryCase) {
  std::setlocale(LC_ALL, "tr_TR.UTF-8");  // when present, a Turkish locale must change nothing
  // Case is ignored and the code may sit inside a longer message, but it must be complete: the row
  // missing its final E is no downgrade. Turkish rules upper-case i to a dotted capital, which
  // would break the lower-case rows if the comparison followed the locale.
  struct Row {
    std::optional<std::string> text;
    bool downgrade;
  } rows[] = {{"INSTALL_FAILED_VERSION_DOWNGRADE", true},
              {"Failure [install_failed_version_downgrade: old]", true},
              {"\uFB01nstall_failed_version_downgrade", true},  // the ligature fi upper-cases to FI
              {"Install_Failed_Version_Downgrade", true},
              {"INSTALL_FAILED_VERSION_DOWNGRAD", false},
              {"INSTALL_FAILED_ALREADY_EXISTS", false},
              {"", false},
              {std::nullopt, false}};
  for (auto const& row : rows) EXPECT_EQ(pipeline::is_version_downgrade(row.text), row.downgrade) << row.text.value_or("none");
  // The loop uses EXPECT, which carries on after a failure, so this line is reached. An ASSERT
  // there would return early and leave the changed locale to later tests.
  std::setlocale(LC_ALL, "C");
}

TEST(InstallDecisions, FindsTheInstalledBuildInListOrder) {
  auto app = [](std::string json) { return tarvel::api::parse_app(boost::json::parse(json)).value(); };
  ArtifactRequest native;
  native.package_name = "com.example.game";
  native.version_code = 7;
  // A copy that differs in the native flag alone, so the two rows with version 6 show that the
  // version counts for a native build and not for a web one.
  ArtifactRequest web = native;
  web.native = false;
  pipeline::InstallReply none, with_id{"a9", std::nullopt};

  // Package names match despite case and outer spaces, and an app without a version is accepted.
  // An id in the reply finds its app even under another package name. In the three-app row a0
  // fails on version 1, then a1 and a2 both fit and the earlier one wins.
  struct Row {
    std::vector<std::string> list;
    ArtifactRequest const* request;
    pipeline::InstallReply const* reply;
    std::optional<std::string> found;  // its id
  } rows[] = {
      {{R"({"id":"a1","packageName":"com.example.game","versionCode":7})"}, &native, &none, "a1"},
      {{R"({"id":"a1","packageName":" COM.Example.Game ","versionCode":7})"}, &native, &none, "a1"},
      {{R"({"id":"a1","packageName":"com.example.game","versionCode":6})"}, &native, &none, std::nullopt},
      {{R"({"id":"a1","packageName":"com.example.game","versionCode":6})"}, &web, &none, "a1"},
      {{R"({"id":"a1","packageName":"com.example.game"})"}, &native, &none, "a1"},
      {{R"({"id":"a9","packageName":"other","versionCode":7})"}, &native, &with_id, "a9"},
      {{R"({"id":"a9","packageName":"other","versionCode":7})"}, &native, &none, std::nullopt},
      {{R"({"id":"a0","packageName":"com.example.game","versionCode":1})",
        R"({"id":"a1","packageName":"com.example.game","versionCode":7})",
        R"({"id":"a2","packageName":"com.example.game","versionCode":7})"},
       &native, &none, "a1"},
      {{}, &native, &none, std::nullopt},
  };
  for (auto const& row : rows) {
    std::vector<tarvel::TarvelApp> apps;
    for (auto const& j : row.list) apps.push_back(app(j));
    auto found = pipeline::find_installed_build(apps, *row.request, *row.reply);
    // The label checks for an empty list first, because list[0] on an empty vector is undefined.
    EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, row.found) << (row.list.empty() ? "" : row.list[0]);
  }
}

TEST(InstallDecisions, TheTarvelsAnswerToAnUpload) {
  // An id is kept as sent, spaces included, but a blank one or a number counts as none. Without a
  // message in the JSON the whole body becomes the message; plain text loses its line end, and an
  // empty body gives neither value.
  struct Row {
    std::string body;
    pipeline::InstallReply reply;
  } rows[] = {
      {R"({"appId":" a1 ","message":"Installed."})", {" a1 ", "Installed."}},
      {R"({"appId":"  ","message":"ok"})", {std::nullopt, "ok"}},
      {R"({"appId":7})", {std::nullopt, R"({"appId":7})"}},
      {R"({"ok":true})", {std::nullopt, R"({"ok":true})"}},
      {"Installed fine\n", {std::nullopt, "Installed fine"}},
      {"", {std::nullopt, std::nullopt}},
  };
  for (auto const& row : rows) EXPECT_EQ(pipeline::InstallReply::parse(row.body), row.reply) << row.body;
}

TEST(KitMultipart, ReadsOnePartWhateverThePieces) {
  const std::string boundary = "----b0undary";
  const std::string file = kit::generated_bytes(5, 200000);
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"g-1.apk\"\r\nContent-Type: "
                           "application/zip\r\n\r\n" +
                           file + "\r\n--" + boundary + "--\r\n";
  // With pieces of one byte the boundary and the header lines are split at every position; with
  // body.size() they arrive in a single feed. The digest must not depend on this.
  for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(4096), body.size()}) {
    kit::MultipartDigest d(boundary);
    for (std::size_t at = 0; at < body.size(); at += piece) d.feed(std::string_view(body).substr(at, piece));
    auto f = d.finish();
    ASSERT_TRUE(f) << piece;
    EXPECT_EQ(*f, (kit::UploadedFile{"file", "g-1.apk", "application/zip", file.size(), kit::sha256_hex(file)}));
  }
  // The last five bytes are "y--\r\n", so the closing boundary is left incomplete and the upload
  // must be refused.
  EXPECT_FALSE(kit::MultipartDigest::read("multipart/form-data; boundary=" + boundary, body.substr(0, body.size() - 5)));
}

}  // namespace
}  // namespace corvelle
