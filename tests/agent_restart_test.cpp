// The application closed in the middle of an install: a helper process runs the real Core and Agent over the
// real keyring, claims a job and is killed (SIGKILL); a new helper over the same fake service, folders and
// keyring then reports the job in its first round, failed when the build never reached the Tarvel, installed
// when the Tarvel took it in, and claims nothing again.
#include "cloud/records_session.hpp"
#include "json/record.hpp"
#include "kit/child_process.hpp"
#include "kit/eventually.hpp"
#include "kit/fake_service.hpp"
#include "kit/fake_tarvel.hpp"
#include "kit/game_claim.hpp"
#include "kit/multipart_digest.hpp"
#include "kit/test_core.hpp"
#include "store/keychain_store.hpp"
#include "tarvel/api.hpp"
#include "tarvel/known.hpp"
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <thread>

namespace cloud = corvelle::cloud;
namespace kit = corvelle::kit;
namespace known = corvelle::tarvel::known;
namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

const std::string app_id = "01HAPP0000000000000000000A";
const std::string build_id = "01HBUILD000000000000000001";
const std::string tarvel_id = "01HTARVELRESTART";
// Compared with the request body as whole text, so the order of the keys and the wording must
// match what the Agent writes, down to the full stop.
const std::string closed = R"({"status":"failed","tarvelMessage":"Corvelle was closed before this install finished."})";

// The fake service and the fake Tarvel live in the test process, so they outlast a killed helper
// and keep its requests in their logs. What one helper can hand to the next lies in the folder and
// the keyring entries named here, and in the job's status at the service.
struct Restart : ::testing::Test {
  kit::FakeService service;
  kit::FakeTarvel tarvel;
  kit::TestCore folders;  // only its folder
  // A fresh random name for each test keeps its keyring entries apart from those of other runs,
  // including a run that ended before its TearDown.
  std::string keychain = "app.corvelle.test." + corvelle::util::uuid_simple(corvelle::util::uuid_v4());
  std::shared_ptr<corvelle::store::KeychainStore> store =
      std::make_shared<corvelle::store::KeychainStore>(keychain);
  // Worked out from the same model and name as the record in SetUp. The token entry, the known
  // Tarvel, the service's Tarvel and the claim all carry this value and have to agree on it.
  std::string fp = corvelle::tarvel::TarvelInfo{{}, "Tarvel One", "Living room", {}}.fingerprint().value();
  std::string bytes = kit::generated_bytes(5, 4u << 20);

  // A failed ASSERT here ends SetUp and gtest skips the test body, but TearDown still runs.
  void SetUp() override {
    auto pair = service.issue_session();
    ASSERT_TRUE(store->set("session", corvelle::json::write(cloud::StoredSession::from(pair))));
    ASSERT_TRUE(store->set("session-access", corvelle::json::write(cloud::AccessToken::from(pair))));
    ASSERT_TRUE(store->set("tarvel-token." + fp, tarvel.token()));
    known::KnownTarvel record;
    record.fingerprint = fp;
    record.name = "Living room";
    record.model = "Tarvel One";
    record.address = tarvel.address();
    record.tarvel_id = tarvel_id;
    ASSERT_TRUE(known::KnownTarvels::save(data() / "tarvels.json", {record}));
    kit::TestCore::write_file(folders.root() / "ca.pem", kit::FakeService::ca_pem());
    service.set_tarvel(fp, bj::object{{"id", tarvel_id}, {"fingerprint", fp}, {"name", "Living room"}});
    service.set_library(bj::parse(R"({"teams":[{"apps":[{"id":")" + app_id +
                                  R"(","name":"A Game","platform":"android","packageName":"com.example.game"}]}]})"));
    service.set_build(build_id, bytes);
    // Size and hash in the claim are computed from the very bytes set_build serves, so a complete
    // download matches its claim. Version code 7 is what the second test's Tarvel later lists.
    service.put_job(bj::object{{"id", "01HJOB1"}, {"tarvelId", tarvel_id}, {"appId", app_id}, {"buildId", build_id},
                               {"status", "queued"}, {"kind", "install"}, {"versionCode", 7}},
                    kit::game_claim(fp, app_id, build_id, bytes.size(), kit::sha256_hex(bytes)));
  }

  // The keyring lies outside the test folder, so its entries have to be removed by name. Results
  // are ignored because SetUp may have stopped before it stored all three.
  void TearDown() override {
    for (auto entry : {std::string("session"), std::string("session-access"), "tarvel-token." + fp})
      (void)store->remove(entry);
  }

  std::filesystem::path data() const { return folders.root() / "app-data"; }

  // Both helpers of a test are started with identical arguments; that is what lets the second find
  // the session, the paired Tarvel and the data folder of the first.
  std::unique_ptr<kit::ChildProcess> helper() {
    return std::make_unique<kit::ChildProcess>(
        CORVELLE_AGENT_HELPER,
        std::vector<std::string>{"--data", data().string(), "--cache", (folders.root() / "app-cache").string(),
                                 "--service", service.base(), "--ca", (folders.root() / "ca.pem").string(),
                                 "--keychain", keychain});
  }

  std::string job_status() { return std::string(service.job("01HJOB1")->at("status").as_string()); }

  // Counts over the whole test, across both helpers: a total still at 1 after the second has run
  // means that the second claimed nothing.
  std::size_t claims() { return service.requests("POST", "/v1/desktop/tarvel-jobs/01HJOB1/claim").size(); }
};

TEST_F(Restart, KilledMidDownloadIsReportedFailed) {
  // The download crawls: the first helper is killed while it runs.
  kit::Reply slow = kit::Reply::text(200, bytes, "application/octet-stream");
  // 4 MiB in pieces of 16 KiB makes 256 pieces; at 100 ms between them the download takes about 25
  // s, longer than the 20 s allowed for the wait below, so the kill lands in the middle of it.
  slow.chunk_size = 16u << 10;
  slow.delay_between_chunks = 100ms;
  service.script("GET", "/v1/builds/*", slow, 5);
  auto first = helper();
  ASSERT_TRUE(kit::eventually([&] { return job_status() == "downloading"; }, 20s)) << job_status();
  first->kill();
  EXPECT_EQ(claims(), 1u);

  auto second = helper();
  ASSERT_TRUE(kit::eventually([&] { return job_status() == "failed"; }, 20s)) << job_status();
  // The log also keeps what the first helper sent, so the last report is the one to compare.
  auto patches = service.requests("PATCH", "/v1/desktop/tarvel-jobs/01HJOB1");
  EXPECT_EQ(patches.back().body, closed);
  EXPECT_TRUE(second->wait_for_line(
      [](std::string const& l) {
        return l == "host log job 01HJOB1 was left unfinished by a previous run; reported failed";
      },
      10s));
  // A claim that must not happen gives nothing to wait for, so the second helper gets a little
  // time in which a wrong one would show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(claims(), 1u);
  EXPECT_TRUE(tarvel.uploaded_files().empty());
}

TEST_F(Restart, KilledWhileTheTarvelAnswersIsReportedInstalled) {
  // The Tarvel takes the build in and lists it, but its answer never leaves before the helper is killed.
  tarvel.list_after_upload(R"({"id":"a1","packageName":"com.example.game","versionCode":7,"versionName":"1.0"})", 0);
  kit::Reply held = kit::Reply::json(200, R"({"appId":"a1"})");
  // The flag is never cleared in this test, so the upload's answer stays held for both helpers.
  held.hold = std::make_shared<std::atomic<bool>>(true);
  tarvel.script_upload(held);
  auto first = helper();
  // Waits for the upload itself and not for a status: the kill must come after the Tarvel has the
  // file, or the second helper would have no build to find.
  ASSERT_TRUE(kit::eventually([&] { return tarvel.uploaded_files().size() == 1; }, 20s));
  EXPECT_EQ(job_status(), "installing");
  first->kill();

  auto second = helper();
  // The outcome differs from the first test because the Tarvel now lists com.example.game with
  // version code 7, the package and code of the job.
  ASSERT_TRUE(kit::eventually([&] { return job_status() == "installed"; }, 20s)) << job_status();
  auto patches = service.requests("PATCH", "/v1/desktop/tarvel-jobs/01HJOB1");
  EXPECT_EQ(patches.back().body, R"({"status":"installed"})");
  EXPECT_TRUE(second->wait_for_line(
      [](std::string const& l) {
        return l ==
               "host log job 01HJOB1 was left unfinished by a previous run, and the Tarvel has its build; reported "
               "installed";
      },
      10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(claims(), 1u);
  // Still the first helper's upload: the second settled the job from the Tarvel's list without
  // sending the build again.
  EXPECT_EQ(tarvel.uploaded_files().size(), 1u);
}

}  // namespace
