/*
 * Feeds JSON text to the readers of the cloud records and compares either the resulting fields or
 * the exact fault text. Two raw bodies at file scope supply realistic input, while the rule tests
 * build small bodies by splicing members into a minimal one. Bodies that should fail mostly go
 * through one helper that turns a read into a comparable string. Together the tests pin how each
 * record treats absent, null, repeated and unknown members, which differs from field to field.
 * Jobs and session records are also written back, to fix their output form.
 */
#include "cloud/records.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace cloud = corvelle::cloud;
namespace json = corvelle::json;

namespace {

// Turns a read into text: the fault when T refuses the body, "(read)" when it accepts it. An
// unexpected success thus fails the comparison visibly instead of reaching for an error that is
// not there. T appears in no parameter, so each call has to name it.
template <class T>
std::string fault(std::string_view body) {
  auto r = json::read<T>(body);
  return r ? std::string("(read)") : r.error().text;
}

// The gaps in this body matter as much as its values. The second team is an empty object, the
// second app has no slug, name or channels, and the beta channel has no name or modelBuilds.
// Filling one of them in would take away the case that the tests below rely on.
constexpr char library_body[] = R"(
{
  "realtime": {"key": "k1", "wsUrl": "wss://rt.example/app"},
  "teams": [
    {
      "id": "T1", "name": "Studio", "apps": [
        {
          "id": "01HZX3J6V4Q8W2N5R7T9Y1B3C5", "slug": "skyline", "name": "Skyline", "platform": "android",
          "packageName": "app.skyline", "iconUrl": "https://cdn.example/i.png",
          "channels": [
            {"slug": "stable", "name": "Stable", "isDefault": true,
             "latestBuild": {"id": "01HZX3J6V4Q8W2N5R7T9Y1B3C6", "versionName": "1.4.2", "versionCode": 142,
                             "size": 73400320, "sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                             "signingCertSha256": "ab12", "createdAt": 1714000000000},
             "modelBuilds": []},
            {"slug": "beta", "latestBuild": null}
          ],
          "tarvel": {"channelSlug": "stable", "status": {"status": "update_available", "since": 5},
                     "headBuildId": "01HZX3J6V4Q8W2N5R7T9Y1B3C6"}
        },
        {"id": "01HZX3J6V4Q8W2N5R7T9Y1B3C7", "platform": "web", "packageName": "web.puzzle", "tarvel": null}
      ]
    },
    {}
  ]
}
)";

TEST(cloud_records, LibraryFromARealisticBody) {
  auto r = cloud::read_library(library_body);
  // ASSERT leaves the test here on a fault, so the lines below can dereference r. The streamed
  // error is evaluated only when the assertion fails.
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->teams.size(), 2u);
  // The second team was written as {}, so a team needs no members at all and its apps default to
  // an empty list.
  EXPECT_TRUE(r->teams[1].apps.empty());
  auto const& apps = r->teams[0].apps;
  ASSERT_EQ(apps.size(), 2u);
  auto const& game = apps[0];
  EXPECT_EQ(game.package_name, "app.skyline");
  ASSERT_EQ(game.channels.size(), 2u);
  EXPECT_TRUE(game.channels[0].is_default);
  ASSERT_TRUE(game.channels[0].latest_build);
  EXPECT_EQ(game.channels[0].latest_build->version_code, 142);
  EXPECT_EQ(game.channels[0].latest_build->size, 73400320);
  EXPECT_EQ(game.channels[0].latest_build->signing_cert_sha256, "ab12");
  EXPECT_FALSE(game.channels[0].latest_build->piece_model);
  // model_builds is an optional list, which keeps two states apart: stable sent [] and holds a
  // present but empty list, while beta left the member out and holds nothing.
  ASSERT_TRUE(game.channels[0].model_builds);
  EXPECT_TRUE(game.channels[0].model_builds->empty());
  EXPECT_FALSE(game.channels[1].model_builds);
  // An explicit null for latestBuild reads as no build. Null is accepted here because the field is
  // optional; a plain list such as teams refuses it.
  EXPECT_FALSE(game.channels[1].latest_build);
  EXPECT_EQ(game.channels[1].name, "");
  ASSERT_TRUE(game.tarvel);
  EXPECT_EQ(game.tarvel->status.status, "update_available");
  EXPECT_EQ(game.tarvel->channel_slug, "stable");
  auto const& web = apps[1];
  EXPECT_EQ(web.platform, "web");
  // This app sent neither slug nor name, and both come out as empty text rather than as a fault.
  EXPECT_EQ(web.slug, "");
  EXPECT_EQ(web.name, "");
  EXPECT_TRUE(web.channels.empty());
  EXPECT_FALSE(web.tarvel);

  // The realtime part of the same body, read with its own record.
  auto rt = json::read<cloud::LibraryRealtime>(library_body);
  // LibraryRealtime skips the teams in this body just as read_library skips realtime, so each
  // reader takes its own part of one response.
  ASSERT_TRUE(rt) << rt.error().text;
  ASSERT_TRUE(rt->realtime);
  EXPECT_EQ(rt->realtime->ws_url, "wss://rt.example/app");
  EXPECT_EQ(rt->realtime->key, "k1");
}

TEST(cloud_records, LibraryReadingRules) {
  struct Case {
    std::string body;
    std::string expected;  // "(read)" or the fault
  };
  // Splices members in after packageName, inside the single app, and then closes every bracket.
  // The text must therefore be empty or start with a comma: app("") gives an app with just id,
  // platform and packageName.
  auto app = [](std::string members) {
    return R"({"teams":[{"apps":[{"id":"A","platform":"web","packageName":"p")" + members + "}]}]}";
  };
  // The code goes in as raw JSON, so a case picks the token type as well as the value: 5 gives a
  // number, while "5" with its quotes gives a string that must be refused.
  auto build = [&](std::string code) {
    return app(R"(,"channels":[{"slug":"s","latestBuild":{"id":"B","versionName":"1","versionCode":)" + code +
               R"(,"size":1,"sha256":"x"}}])");
  };
  // An absent list reads as empty but a null one is a fault, so {} passes and {"teams":null} does
  // not. Unknown members are skipped whatever they hold, even a nested "teams":null that would
  // fail at the top. Integers must be written as such: 5.0 is refused despite its whole value, and
  // 9223372036854775808 is one more than a signed 64-bit integer can hold. Repeating a known
  // member is a fault too.
  Case const cases[] = {
      {"{}", "(read)"},
      {" \n{}\r\n ", "(read)"},
      {R"({"teams":null})", "invalid type: null, expected a sequence"},
      {R"({"teams":[{}]})", "(read)"},
      {app(""), "(read)"},
      {R"({"teams":[{"apps":[{"id":"A","packageName":"p"}]}]})", "missing field `platform`"},
      {app(R"(,"slug":null)"), "invalid type: null, expected a string"},
      {app(R"(,"tarvel":{})"), "missing field `status`"},
      {app(R"(,"tarvel":{"status":{"status":"installed"}})"), "(read)"},
      {app(R"(,"extra":{"deep":[{"teams":null}]},"realtime":7)"), "(read)"},
      {build("5"), "(read)"},
      {build("-1"), "(read)"},
      {build("5.0"), "invalid type: floating point `5.0`, expected i64"},
      {build("\"5\""), "invalid type: string \"5\", expected i64"},
      {build("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
      {app(R"(,"id":"B")"), "duplicate field `id`"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"null", "invalid type: null, expected struct Library"},
  };
  for (auto const& c : cases) {
    auto r = cloud::read_library(c.body);
    // Success and fault end up in the same string form, so one table covers both. The body is
    // printed on a mismatch to show which row failed.
    EXPECT_EQ(r ? std::string("(read)") : r.error().text, c.expected) << c.body;
  }
}

// A build may also come as an array whose values are matched by position. The two optional fields
// sit at the end, so five values are enough and both stay empty.
TEST(cloud_records, BuildAsAPositionalArray) {
  auto b = json::read<cloud::LibraryBuild>(R"(["B1","2.0",20,1048576,"abcd"])");
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ(b->id, "B1");
  EXPECT_EQ(b->version_name, "2.0");
  EXPECT_EQ(b->version_code, 20);
  EXPECT_EQ(b->size, 1048576);
  EXPECT_EQ(b->sha256, "abcd");
  EXPECT_FALSE(b->signing_cert_sha256);
  EXPECT_FALSE(b->piece_model);
  // Three values leave size and sha256 unfilled, which is a fault. The message gives the full
  // count of 7 although the five values above were accepted.
  EXPECT_EQ(fault<cloud::LibraryBuild>(R"(["B1","2.0",20])"),
            "invalid length 3, expected struct LibraryBuild with 7 elements");
}

// Members that the job does not declare are kept in extra and written after the declared ones.
// Numbers keep their source spelling, so 1.50, -0 and 1E+2 come back unchanged, as does an integer
// beyond 64 bits. Keys sort by character code, nested objects included, which puts "Zed" before
// "b" because capitals come first. Declared fields without a value are written as null.
TEST(cloud_records, JobKeepsItsOtherMembersAndWritesThemBackInKeyOrder) {
  auto job = json::read<cloud::TarvelJob>(
      R"({"id":"J1","tarvelId":"T1","appId":"A1","status":"queued","claimedBy":"D1","kind":"install",)"
      R"("b":{"z":18446744073709551616123,"a":[1.50,-0,1E+2]},"versionCode":98765432109876543210,"Zed":true})");
  ASSERT_TRUE(job) << job.error().text;
  EXPECT_EQ(job->extra_text("claimedBy"), "D1");
  EXPECT_EQ(job->extra_text("kind"), "install");
  EXPECT_FALSE(job->extra_integer("versionCode"));  // beyond 64 bits: not an integer the agent can match
  // Zed is present but holds a boolean, and extra_text answers only for text, so the result is
  // empty just as for a missing member.
  EXPECT_FALSE(job->extra_text("Zed"));
  EXPECT_EQ(cloud::write_job(*job),
            R"({"id":"J1","tarvelId":"T1","appId":"A1","buildId":null,"status":"queued","progress":null,)"
            R"("tarvelMessage":null,"Zed":true,"b":{"a":[1.50,-0,1E+2],"z":18446744073709551616123},)"
            R"("claimedBy":"D1","kind":"install","versionCode":98765432109876543210})");

  // What the core adds at the end of an install goes in key order too.
  job->extra["finishedAt"] = json::Value::integer(1714000000123);
  // A default-made Value is placed among the extras as well, so the round trip below also covers a
  // member that was given no content.
  job->extra["removeFirst"] = json::Value();
  job->progress = 1;
  job->build_id = "B1";
  auto again = json::read<cloud::TarvelJob>(cloud::write_job(*job));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->extra_integer("finishedAt"), 1714000000123);
  // Writing, reading and writing again must give identical text. A field lost or reordered on the
  // way would show up here without being checked by name.
  EXPECT_EQ(cloud::write_job(*again), cloud::write_job(*job));
  // progress is a floating-point field, yet the whole value 1 is written as 1 and not as 1.0.
  EXPECT_NE(cloud::write_job(*job).find(R"("progress":1,)"), std::string::npos);
}

TEST(cloud_records, JobReadingRules) {
  std::string const base = R"("id":"J","tarvelId":"T","appId":"A","status":"running")";
  // Adds members after the four required ones, so more must be empty or begin with a comma.
  // Passing status again creates a duplicate on purpose.
  auto job = [&](std::string more) { return json::read<cloud::TarvelJob>("{" + base + more + "}"); };

  auto one = job(R"(,"progress":1,"buildId":null)");
  ASSERT_TRUE(one) << one.error().text;
  // An integer token is accepted for a floating-point field. The reverse does not hold for integer
  // fields, which refuse 5.0.
  EXPECT_EQ(one->progress, 1.0);
  EXPECT_FALSE(one->build_id);
  EXPECT_EQ(one->status, "running");  // an unknown state reads
  EXPECT_NE(cloud::write_job(*one).find(R"("buildId":null)"), std::string::npos);

  auto null_progress = job(R"(,"progress":null)");
  ASSERT_TRUE(null_progress);
  EXPECT_FALSE(null_progress->progress);

  auto huge = job(R"(,"progress":1e999)");
  ASSERT_TRUE(huge) << huge.error().text;
  // 1e999 is beyond the range of a double and reads as infinity instead of failing. JSON has no
  // way to spell infinity, so the next check expects null, and the value does not survive being
  // written.
  EXPECT_TRUE(std::isinf(*huge->progress));
  EXPECT_NE(cloud::write_job(*huge).find(R"("progress":null)"), std::string::npos);

  auto repeated = job(R"(,"note":1,"note":2)");
  ASSERT_TRUE(repeated);
  // A repeated undeclared member is allowed and the last value wins, here 2 over 1. A repeated
  // declared member such as status is a fault, as checked below.
  EXPECT_EQ(repeated->extra_integer("note"), 2);

  EXPECT_EQ(job(R"(,"progress":"1")").error().text, "invalid type: string \"1\", expected f64");
  EXPECT_EQ(job(R"(,"status":"x")").error().text, "duplicate field `status`");
  // This body lacks appId as well as id, and the fault names id alone: reading reports one missing
  // field, not a list.
  EXPECT_EQ(fault<cloud::TarvelJob>(R"({"tarvelId":"T","status":"s"})"), "missing field `id`");
  EXPECT_EQ(fault<cloud::TarvelJob>(R"({"id":"J","tarvelId":"T","appId":"A"})"), "missing field `status`");
  // Unlike LibraryBuild, a job has no positional form. Its undeclared members are kept by name,
  // and an array carries no names.
  EXPECT_EQ(fault<cloud::TarvelJob>(R"(["J","T","A",null,"queued",null,null])"),
            "invalid type: sequence, expected struct TarvelJob");
}

// Besides the fields that are checked, the body holds a member the app does not declare, icon, and
// one the job keeps as an extra, claimedBy. The claim must read with both in place.
constexpr char claim_body[] = R"({
  "job": {"id":"J1","tarvelId":"T1","appId":"A1","buildId":"B1","status":"claimed","claimedBy":"D1"},
  "tarvelFingerprint": "3f0c9a1b2c3d4e5f60718293a4b5c6d7e8f90112233445566778899aabbccddee",
  "app": {"id":"A1","slug":"skyline","name":"Skyline","platform":"android","packageName":"app.skyline","icon":"x"},
  "build": {"id":"B1","versionName":"1.4.2","versionCode":142,"size":73400320,"sha256":"9f86","pieceModel":"TV-2"},
  "installedCertificate": "ab12"
})";

TEST(cloud_records, ClaimReadsWithItsJobAppAndBuild) {
  auto c = json::read<cloud::TarvelJobClaim>(claim_body);
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->job.status, "claimed");
  EXPECT_EQ(c->job.extra_text("claimedBy"), "D1");
  EXPECT_EQ(c->app.slug, "skyline");
  EXPECT_EQ(c->build.piece_model, "TV-2");
  EXPECT_EQ(c->installed_certificate, "ab12");

  // Positional claim: the job inside stays an object.
  auto positional = json::read<cloud::TarvelJobClaim>(
      R"([{"id":"J","tarvelId":"T","appId":"A","status":"claimed"},"fp",["A","","","web","p"],["B","1",1,2,"h"]])");
  // In the app array the platform is the fourth value, after id, slug and name. The claim array
  // stops after the build, which leaves the optional certificate empty.
  ASSERT_TRUE(positional) << positional.error().text;
  EXPECT_EQ(positional->app.platform, "web");
  EXPECT_FALSE(positional->installed_certificate);

  // An object claim may hold its app and build as arrays, so the two forms mix freely. The fault
  // from the nested job surfaces without saying where it arose.
  EXPECT_EQ(fault<cloud::TarvelJobClaim>(
                R"({"job":{"id":"J","tarvelId":"T","appId":"A"},"tarvelFingerprint":"f","app":["A","","","web","p"],)"
                R"("build":["B","1",1,2,"h"]})"),
            "missing field `status`");
}

TEST(cloud_records, ListsFailAsAWholeOnOneBadElement) {
  auto jobs = json::read<cloud::Items<cloud::TarvelJob>>(
      R"({"items":[{"id":"J1","tarvelId":"T","appId":"A","status":"queued"},)"
      R"({"id":"J2","tarvelId":"T","appId":"A","status":"failed","tarvelMessage":"disk full"}],"next":null})");
  ASSERT_TRUE(jobs) << jobs.error().text;
  ASSERT_EQ(jobs->items.size(), 2u);
  EXPECT_EQ(jobs->items[1].tarvel_message, "disk full");
  // One job without status fails the whole list; it is not dropped with the rest kept. The list
  // itself is required too, so {} is a fault here although an absent teams is not.
  EXPECT_EQ(fault<cloud::Items<cloud::TarvelJob>>(R"({"items":[{"id":"J1","tarvelId":"T","appId":"A"}]})"),
            "missing field `status`");
  EXPECT_EQ(fault<cloud::Items<cloud::TarvelJob>>("{}"), "missing field `items`");

  auto asks = json::read<cloud::Items<cloud::UpdateRing>>(R"({"items":[
    {"ask":"r1","appId":"A","packageName":"p","code":"0123456789abcdef0123456789abcdef","tarvels":["T1"],"until":1714000000000},
    {"ask":"r2","purpose":"feedback","appId":"A","packageName":"p","code":"0123456789ABCDEF0123456789ABCDEF","tarvels":[],"until":1},
    {"ask":"r3","purpose":"Update","appId":"A","packageName":"p","code":"c","tarvels":[],"until":1},
    {"ask":"r4","purpose":7,"appId":"A","packageName":"p","code":"c","tarvels":[],"until":1},
    {"ask":"r5","purpose":null,"appId":"A","packageName":"p","code":"c","tarvels":[],"until":1},
    {"ask":"r6","purpose":{"kind":"update"},"appId":"A","packageName":"p","code":"c","tarvels":[],"until":1},
    {"ask":"r7","purpose":"update","appId":"A","packageName":"p","code":"c","tarvels":[],"until":1}]})");
  ASSERT_TRUE(asks) << asks.error().text;
  using P = cloud::RingPurpose;
  std::vector<P> purposes;
  for (auto const& a : asks->items) purposes.push_back(a.purpose);
  // An absent purpose means update, but a null one means other. Matching is by exact case, so
  // "Update" is other too, and so are a number and an object. None of these values fails the list,
  // so an unfamiliar purpose leaves the neighbouring entries readable.
  EXPECT_EQ(purposes, (std::vector<P>{P::update, P::feedback, P::other, P::other, P::other, P::other, P::update}));
  EXPECT_EQ(asks->items[0].tarvels, std::vector<std::string>{"T1"});
  // The code keeps its letter case. Lowering it while reading would break this comparison.
  EXPECT_EQ(asks->items[1].code, "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(fault<cloud::Items<cloud::UpdateRing>>(
                R"({"items":[{"ask":"r1","appId":"A","packageName":"p","code":"c","tarvels":[null],"until":1}]})"),
            "invalid type: null, expected a string");
}

TEST(cloud_records, DesktopTarvelAndSync) {
  auto d = json::read<cloud::Desktop>(R"({"id":"D1"})");
  ASSERT_TRUE(d);
  // A desktop needs nothing but its id. The two flags default to false when left out, yet a null
  // for online is refused below, so absent and null are not interchangeable for them.
  EXPECT_FALSE(d->background);
  EXPECT_FALSE(d->online);
  EXPECT_FALSE(d->name || d->platform || d->version || d->bridge || d->last_seen_at);
  EXPECT_EQ(fault<cloud::Desktop>(R"({"id":"D1","online":null})"), "invalid type: null, expected a boolean");
  auto full = json::read<cloud::Desktop>(
      R"({"id":"D1","name":"Den","platform":"linux","version":"0.1.0","bridge":3,"background":true,"lastSeenAt":1714000000000,"online":true})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->bridge, 3);
  EXPECT_EQ(full->last_seen_at, 1714000000000);

  auto sync = cloud::read_sync_response(R"({
    "tarvel": {"id":"T1","fingerprint":"fp","name":"Living room","model":"TV-2","autoUpdate":true,
               "lastSyncedAt":null,"reach":[null,{"lan":"192.168.0.189"},3]},
    "due": [{"appId":"A","buildId":"B","versionName":"1.5","versionCode":150,"channelSlug":"stable"}]})");
  ASSERT_TRUE(sync) << sync.error().text;
  EXPECT_TRUE(sync->tarvel.auto_update);
  // An absent createdAt becomes 0, while last_synced_at is optional and its null stays empty. A
  // null createdAt is a fault, as shown further down.
  EXPECT_EQ(sync->tarvel.created_at, 0);
  EXPECT_FALSE(sync->tarvel.last_synced_at);
  // The entries of reach are kept as raw JSON values, so a null, an object and a number can stand
  // in one list without failing the read.
  ASSERT_EQ(sync->tarvel.reach.size(), 3u);
  EXPECT_TRUE(sync->tarvel.reach[0].is_null());
  EXPECT_EQ(sync->due.at(0).version_code, 150);

  auto no_due = cloud::read_sync_response(R"({"tarvel":{"id":"T","fingerprint":"f","name":"n"}})");
  ASSERT_TRUE(no_due);
  // Leaving due out means nothing is due. The next check shows that sending it as null is a fault
  // instead.
  EXPECT_TRUE(no_due->due.empty());
  EXPECT_EQ(fault<cloud::TarvelSyncResponse>(R"({"tarvel":{"id":"T","fingerprint":"f","name":"n"},"due":null})"),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(fault<cloud::Tarvel>(R"({"id":"T","fingerprint":"f","name":"n","createdAt":null})"),
            "invalid type: null, expected i64");
  EXPECT_EQ(fault<cloud::Tarvel>(R"({"id":"T","fingerprint":"f","name":"n","reach":null})"),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(fault<cloud::TarvelSyncResponse>(
                R"({"tarvel":{"id":"T","fingerprint":"f","name":"n"},"due":[{"appId":"A","buildId":"B","versionName":"1","channelSlug":"s"}]})"),
            "missing field `versionCode`");
}

TEST(cloud_records, Realtime) {
  auto none = json::read<cloud::LibraryRealtime>(R"({"teams":[]})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->realtime);
  auto null = json::read<cloud::LibraryRealtime>(R"({"realtime":null})");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->realtime);
  std::string const no_url = R"({"teams":[],"realtime":{"key":"k"}})";
  EXPECT_EQ(fault<cloud::LibraryRealtime>(no_url), "missing field `wsUrl`");
  // The same body fails one reader and passes the other: LibraryRealtime insists on wsUrl, while
  // read_library does not look inside realtime. A malformed realtime part therefore cannot cost
  // the caller the library.
  EXPECT_TRUE(cloud::read_library(no_url));

  auto empty = json::read<cloud::RealtimeAuthResponse>("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->auth.empty());
  auto auth = json::read<cloud::RealtimeAuthResponse>(
      R"({"auth":{"private-user.U1":"key:sig1","presence-x":"a","private-user.U1":"key:sig2"}})");
  ASSERT_TRUE(auth);
  // A repeated channel name inside the auth map keeps its last value, as the extras of a job do,
  // instead of counting as a duplicate field.
  EXPECT_EQ(auth->auth.at("private-user.U1"), "key:sig2");
  EXPECT_EQ(fault<cloud::RealtimeAuthResponse>(R"({"auth":null})"), "invalid type: null, expected a map");
  EXPECT_EQ(fault<cloud::RealtimeAuthResponse>(R"({"auth":{"c":1}})"),
            "invalid type: integer `1`, expected a string");
}

TEST(cloud_records, SessionRecords) {
  auto pair = json::read<cloud::TokenPair>(R"({
    "accessToken":"at.x","accessTokenExpiresAt":1714000900000,"refreshToken":"rt.y",
    "refreshTokenExpiresAt":1716592000000,"sessionId":"S1","user":{"id":"U1","email":"a@b.c"},"tokenType":"Bearer"})");
  ASSERT_TRUE(pair) << pair.error().text;
  auto stored = cloud::StoredSession::from(*pair);
  // The pair is split in two. The stored session takes the refresh token and flattens user.id into
  // userId; the access token goes into its own record. The email and the token type appear in
  // neither.
  EXPECT_EQ(json::write(stored),
            R"({"refreshToken":"rt.y","refreshTokenExpiresAt":1716592000000,"sessionId":"S1","userId":"U1"})");
  auto access = cloud::AccessToken::from(*pair);
  EXPECT_EQ(json::write(access), R"({"accessToken":"at.x","accessTokenExpiresAt":1714000900000})");

  auto back = json::read<cloud::StoredSession>(json::write(stored));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->user_id, "U1");
  EXPECT_EQ(back->refresh_token_expires_at, 1716592000000);
  // Expiry times are whole milliseconds, so a fractional value is refused rather than rounded.
  EXPECT_EQ(fault<cloud::StoredSession>(R"({"refreshToken":"r","refreshTokenExpiresAt":1.5,"sessionId":"S","userId":"U"})"),
            "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(fault<cloud::AccessToken>(R"({"accessToken":"a"})"), "missing field `accessTokenExpiresAt`");
  EXPECT_EQ(fault<cloud::TokenPair>(
                R"({"accessToken":"a","accessTokenExpiresAt":1,"refreshToken":"r","refreshTokenExpiresAt":2,"sessionId":"S","user":{}})"),
            "missing field `id`");

  auto start = json::read<cloud::DeviceStartResponse>(R"({
    "deviceCode":"dc-123","userCode":"WXYZ-1234","verificationUri":"https://corvelle.app/device",
    "verificationUriComplete":"https://corvelle.app/device?code=WXYZ-1234","expiresIn":600,"interval":5})");
  ASSERT_TRUE(start) << start.error().text;
  EXPECT_EQ(start->device_code, "dc-123");
  EXPECT_EQ(start->expires_in, 600);
  EXPECT_EQ(start->interval, 5);
  // interval has no default: a start response without it does not read at all, so later code can
  // count on the number being there.
  EXPECT_EQ(fault<cloud::DeviceStartResponse>(
                R"({"deviceCode":"d","userCode":"u","verificationUri":"v","verificationUriComplete":"w","expiresIn":600})"),
            "missing field `interval`");
}

}  // namespace
