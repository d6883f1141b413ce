// Pairing: the client id file, the two requests against a fake Tarvel, and every failure as the page sees it.
#include "kit/fake_tarvel.hpp"
#include "kit/test_core.hpp"
#include "tarvel/api_text.hpp"
#include "tarvel/client.hpp"
#include "tarvel/pair.hpp"
#include "tarvel/pair_client_id.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <sys/stat.h>

namespace kit = corvelle::kit;
namespace core = corvelle::core;
namespace api = corvelle::tarvel::api;
using corvelle::tarvel::TarvelAddress;
using corvelle::tarvel::TarvelClient;
using corvelle::tarvel::TarvelError;
using namespace std::chrono_literals;

namespace {

// Keeps the nine permission bits and drops the file type, so a regular file whose full mode is
// 0100600 compares equal to 0600.
unsigned mode_of(std::filesystem::path const& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Pair, ClientIdIsMadeOnceAndKeptOwnerOnly) {
  kit::TestCore t;
  auto first = t.run(api::pairing_client_id(t.core()));
  // 32 hex digits and four hyphens make 36 characters: no braces, no prefix, no line break.
  EXPECT_EQ(first.size(), 36u);
  // Groups of 8 and 4 digits with their hyphens fill indexes 0 to 13, so index 14 is the first
  // digit of the third group, where a UUID carries its version.
  EXPECT_EQ(first[14], '4') << "version 4";
  EXPECT_EQ(first, corvelle::tarvel::text::lower(first));
  auto file = t.data_dir() / "client_id";
  EXPECT_EQ(kit::TestCore::read_file(file), first) << "no line break";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(t.data_dir()), 0700u);
  // The second call has to find the stored id; making a new one on each call would show the Tarvel
  // a different client every time.
  EXPECT_EQ(t.run(api::pairing_client_id(t.core())), first);

  // A file with a line break after the id is read as it is; a word is replaced by the earlier tool's id.
  kit::TestCore::write_file(file, "{6F1C2A4B-1D2E-4F50-9A8B-0C1D2E3F4A5B}\n");
  // Only the line break is dropped: braces and upper case come back unchanged, so an id already in
  // use is not rewritten into another spelling.
  EXPECT_EQ(t.run(api::pairing_client_id(t.core())), "{6F1C2A4B-1D2E-4F50-9A8B-0C1D2E3F4A5B}");
  // "hello" fails the UUID check, which sends the lookup on to the earlier tool's file. The blanks
  // around that id are trimmed, while its urn:uuid: prefix stays.
  kit::TestCore::write_file(file, "hello");
  kit::TestCore::write_file(t.legacy_roaming() / "client_id", " urn:uuid:0c1d2e3f-4a5b-4f50-9a8b-6f1c2a4b1d2e ");
  EXPECT_EQ(t.run(api::pairing_client_id(t.core())), "urn:uuid:0c1d2e3f-4a5b-4f50-9a8b-6f1c2a4b1d2e");
  // The adopted id overwrites the word in the client's own file.
  EXPECT_EQ(kit::TestCore::read_file(file), "urn:uuid:0c1d2e3f-4a5b-4f50-9a8b-6f1c2a4b1d2e");
}

TEST(Pair, AnEarlierToolsClientIdThatIsNoFileIsPassedOver) {
  // A pipe in its place would keep the read waiting for a writer that never comes.
  kit::TestCore t;
  std::filesystem::create_directories(t.legacy_roaming());
  // Asserted, because without the pipe the lookup would merely find no earlier id and the test
  // would pass without trying the case.
  ASSERT_EQ(::mkfifo((t.legacy_roaming() / "client_id").c_str(), 0600), 0);
  auto id = t.run(api::pairing_client_id(t.core()));
  EXPECT_EQ(id.size(), 36u);
  // With the pipe passed over, a new id is made and stored as on a first start.
  EXPECT_EQ(kit::TestCore::read_file(t.data_dir() / "client_id"), id);
}

TEST(Pair, UuidForms) {
  for (auto ok : {"6f1c2a4b-1d2e-4f50-9a8b-0c1d2e3f4a5b", "6F1C2A4B1D2E4F509A8B0C1D2E3F4A5B",
                  "{6f1c2a4b-1d2e-4f50-9a8b-0c1d2e3f4a5b}", "urn:uuid:6f1c2a4b-1d2e-4f50-9a8b-0c1d2e3f4a5b"}) {
    EXPECT_TRUE(api::is_uuid_text(ok)) << ok;
  }
  // In order: empty, a word, one digit short, an underscore where a hyphen belongs, an opening
  // brace without its partner, and a last digit that is not hex.
  for (auto bad : {"", "hello", "6f1c2a4b-1d2e-4f50-9a8b-0c1d2e3f4a5", "6f1c2a4b_1d2e-4f50-9a8b-0c1d2e3f4a5b",
                   "{6f1c2a4b-1d2e-4f50-9a8b-0c1d2e3f4a5b", "6f1c2a4b-1d2e-4f50-9a8b-0c1d2e3f4a5g"}) {
    EXPECT_FALSE(api::is_uuid_text(bad)) << bad;
  }
}

TEST(Pair, ErrorsAsThePageSeesThem) {
  auto refused = [](unsigned status, std::string body) {
    return TarvelError::refused(static_cast<std::uint16_t>(status), std::move(body));
  };
  // Pairs an error with the complete error the page gets. Status 409 splits on the body:
  // "not_pairing" gets its own code, "busy" falls under pair_refused. The detail is the body's
  // message if it has one, else its error word, else the raw text. A 408 reads like a local
  // timeout but keeps its HTTP status.
  struct Case {
    TarvelError error;
    core::CoreError page;
  } const cases[] = {
      {TarvelError::unreachable("connection refused"),
       core::CoreError::make(core::codes::tarvel_unreachable, "The Tarvel could not be reached (connection refused).")},
      {TarvelError::timed_out(),
       core::CoreError::make(core::codes::pair_timeout,
                             "Nobody approved the request in time. The prompt on the Tarvel can be dismissed.")},
      {refused(408, ""), core::CoreError::from_tarvel(
                             core::codes::pair_timeout,
                             "Nobody approved the request in time. The prompt on the Tarvel can be dismissed.", {}, 408)},
      {refused(409, R"({"error":"not_pairing","message":"Pairing is switched off."})"),
       core::CoreError::from_tarvel(core::codes::not_pairing, "The pairing window is not open on the Tarvel.",
                                    "Pairing is switched off.", 409)},
      {refused(409, R"({"error":"busy"})"),
       core::CoreError::from_tarvel(core::codes::pair_refused, "The Tarvel refused to pair (HTTP 409): busy", "busy", 409)},
      {refused(403, "go away"),
       core::CoreError::from_tarvel(core::codes::pair_refused, "The Tarvel refused to pair (HTTP 403): go away",
                                    "go away", 403)},
      {refused(401, ""), core::CoreError::from_tarvel(core::codes::pair_refused, "The Tarvel refused to pair (HTTP 401).",
                                                      {}, 401)},
      {TarvelError::invalid("Enter the six-digit pairing code."),
       core::CoreError::make(core::codes::invalid_args, "Enter the six-digit pairing code.")},
      {TarvelError::broken("connection reset"),
       core::CoreError::make(core::codes::error, "the connection to the Tarvel broke (connection reset)")},
  };
  for (auto const& c : cases) {
    auto e = api::pair_error(c.error);
    EXPECT_EQ(std::move(e).to_core_error(), c.page) << c.error.display();
  }
}

// A token is kept with its blanks but must hold more than blanks. The id is optional: 7.0 counts
// as 7, whereas 7.5, the string "7" or no id give 0 without failing the reply.
TEST(Pair, ReplyNeedsAToken) {
  struct Case {
    std::string body;
    std::optional<std::string> token;
    std::int64_t id;
  } const cases[] = {
      {R"({"token":" t1 ","id":7})", " t1 ", 7},
      {R"({"token":"t","id":7.0})", "t", 7},
      {R"({"token":"t","id":7.5})", "t", 0},
      {R"({"token":"t","id":"7"})", "t", 0},
      {R"({"token":"t"})", "t", 0},
      {R"({"token":"   "})", std::nullopt, 0},
      {R"({"token":5})", std::nullopt, 0},
      {R"(["t"])", std::nullopt, 0},
      {"token", std::nullopt, 0},
  };
  for (auto const& c : cases) {
    auto r = api::parse_pair_reply(c.body);
    // Stops here on a mismatch, so the token expected below is dereferenced only when the case has
    // one.
    ASSERT_EQ(r.has_value(), c.token.has_value()) << c.body;
    if (r) {
      EXPECT_EQ(r->token, *c.token) << c.body;
      EXPECT_EQ(r->id, c.id) << c.body;
    }
  }
}

// Member order matters: the client is built from the core and the fake's address, so both must
// come before it, and it is destroyed before them.
struct PairTarvel : ::testing::Test {
  kit::TestCoreOptions options() {
    kit::TestCoreOptions o;
    // Keeps the unanswered request short: the hold mode ends after 800 ms.
    o.timings.pair_timeout = 800ms;
    return o;
  }
  kit::TestCore t{options()};
  kit::FakeTarvel tarvel;
  TarvelClient client = TarvelClient::for_address(t.core(), TarvelAddress::parse(tarvel.address()).value());

  core::CoreError failure(api::PairResult<api::PairReply> r) {
    EXPECT_TRUE(r.has_error());
    return std::move(r.error()).to_core_error();
  }
};

TEST_F(PairTarvel, RequestApproved) {
  auto r = t.run(api::request_pairing(client, t.core()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->token, tarvel.token());
  auto sent = tarvel.requests().back();
  EXPECT_EQ(sent.path, "/v1/pair/request");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  // Pairing is how the client obtains its token, so the request has none to send.
  EXPECT_FALSE(sent.header("authorization"));
  // Reads back the id stored during the request, so the body can be compared byte for byte.
  auto id = t.run(api::pairing_client_id(t.core()));
  EXPECT_EQ(sent.body, R"({"clientId":")" + id + R"(","clientName":"Corvelle"})");
}

TEST_F(PairTarvel, RequestRefusedNotPairingOrUnanswered) {
  tarvel.set_pair_mode(kit::PairMode::refuse);
  auto refused = failure(t.run(api::request_pairing(client, t.core())));
  EXPECT_EQ(refused.code, "pair_refused");
  EXPECT_EQ(refused.httpStatus, 403);

  tarvel.set_pair_mode(kit::PairMode::not_pairing);
  EXPECT_EQ(failure(t.run(api::request_pairing(client, t.core()))).code, "not_pairing");

  tarvel.set_pair_mode(kit::PairMode::hold);
  auto timeout = failure(t.run(api::request_pairing(client, t.core())));
  // The client's own time limit ended this one, so the expected error has no HTTP status, unlike a
  // 408 from the Tarvel.
  EXPECT_EQ(timeout, core::CoreError::make(core::codes::pair_timeout, "Nobody approved the request in time. The "
                                                                      "prompt on the Tarvel can be dismissed."));

  // A 200 alone is not success: a token of blanks counts as none and becomes a plain error.
  tarvel.answer("POST", "/v1/pair/request", kit::Reply::json(200, R"({"token":"  "})"));
  EXPECT_EQ(failure(t.run(api::request_pairing(client, t.core()))),
            core::CoreError::make(core::codes::error, "The Tarvel approved the pairing without returning a token."));
}

TEST_F(PairTarvel, Code) {
  // Blanks around six digits are refused too; the code is not trimmed.
  for (std::string bad : {"12345", "1234567", "12a456", "246810 ", " 246810", ""}) {
    EXPECT_EQ(failure(t.run(api::pair_with_code(client, t.core(), bad))),
              core::CoreError::make(core::codes::invalid_args, "Enter the six-digit pairing code."))
        << bad;
  }
  // Has to come before the valid code below, which does send a request.
  EXPECT_TRUE(tarvel.requests().empty()) << "nothing is sent for a bad code";

  auto ok = t.run(api::pair_with_code(client, t.core(), "246810"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->token, tarvel.token());
  // Parsed instead of compared as text, so the order of the fields does not matter.
  auto sent = boost::json::parse(tarvel.requests().back().body).as_object();
  EXPECT_EQ(sent.at("code"), "246810");
  EXPECT_EQ(sent.at("label"), "Corvelle");

  // Six digits pass the local check, so this code reaches the Tarvel and the refusal is its own:
  // pair_refused, not invalid_args.
  auto wrong = failure(t.run(api::pair_with_code(client, t.core(), "111111")));
  EXPECT_EQ(wrong.code, "pair_refused");
}

TEST_F(PairTarvel, NoTarvelThere) {
  // A loopback address, so the attempt stays on this machine; the fixture's fake is running but is
  // not the one addressed.
  auto far = TarvelClient::for_address(t.core(), TarvelAddress::parse("127.1.2.3").value());
  EXPECT_EQ(failure(t.run(api::request_pairing(far, t.core()))).code, "tarvel_unreachable");
}

}  // namespace
