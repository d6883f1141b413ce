/*
 * Checks how a CoreError is built, written as JSON, worded for display and made from a CloudError.
 * The JSON and CloudError tests are tables: a loop runs the conversion on each row and compares
 * the result with the exact text expected. Changing a message, a key or the order of keys in the
 * code under test therefore means changing the matching row here as well.
 */
#include "cloud/error.hpp"
#include "error/error.hpp"
#include "store/error.hpp"

#include <gtest/gtest.h>

using corvelle::cloud::CloudError;
using corvelle::core::CoreError;
using corvelle::store::StoreError;
namespace core = corvelle::core;
namespace codes = corvelle::core::codes;

namespace {

TEST(CoreError, JsonFormKeepsKeyOrderAndLeavesAbsentFieldsOut) {
  struct Case {
    CoreError error;
    std::string json;
  };
  // The Tarvel's own words and the HTTP status are optional independently of each other. The rows
  // cover both, status only, words only and neither; an absent one loses its key instead of being
  // written as null.
  Case const cases[] = {
      {CoreError::make(codes::tarvel_unknown, "This computer does not know that Tarvel."),
       R"({"code":"tarvel_unknown","message":"This computer does not know that Tarvel."})"},
      {CoreError::from_tarvel(codes::tarvel_refused, "The Tarvel refused.", "disk \"full\"", 507),
       R"({"code":"tarvel_refused","message":"The Tarvel refused.","tarvelMessage":"disk \"full\"","httpStatus":507})"},
      {CoreError::from_tarvel(codes::tarvel_refused, "The Tarvel answered its app list with something this app cannot read.",
                              std::nullopt, 200),
       R"({"code":"tarvel_refused","message":"The Tarvel answered its app list with something this app cannot read.","httpStatus":200})"},
      {CoreError::from_tarvel(codes::tarvel_unauthorized, "x", "gone", std::nullopt),
       R"({"code":"tarvel_unauthorized","message":"x","tarvelMessage":"gone"})"},
      {CoreError::make(codes::invalid_args, "A Tarvel's address is plain http \u2014 there is no https on it."),
       "{\"code\":\"invalid_args\",\"message\":\"A Tarvel's address is plain http \u2014 there is no https on it.\"}"},
  };
  for (auto const& c : cases) EXPECT_EQ(core::to_json(c.error), c.json);
}

TEST(CoreError, TextFormAddsTheTarvelsWords) {
  EXPECT_EQ(core::display_error(CoreError::make(codes::not_paired, "Pair this Tarvel first.")),
            "Pair this Tarvel first.");
  // The status 409 does not reach the text; only the Tarvel's words are joined on, after a dash.
  EXPECT_EQ(core::display_error(CoreError::from_tarvel(codes::tarvel_refused, "The Tarvel refused.", "no space", 409)),
            "The Tarvel refused. \u2014 the Tarvel said: no space");
}

TEST(CoreError, FromCloudErrorTable) {
  struct Case {
    CloudError cloud;
    std::string_view code;
    std::string message;
  };
  // An answer from the service that reports an error gets the same code as a failed connection:
  // the Api row drops its own "not_found" and keeps just the message. Store failures get the
  // general code "error".
  Case const cases[] = {
      {CloudError::SignedOut{}, "signed_out", "Sign in to Corvelle first."},
      {CloudError::Unreachable{"connection refused"}, "api_unreachable",
       "Corvelle could not be reached (connection refused)."},
      {CloudError::Api{"not_found", "That game does not exist.", 404}, "api_unreachable", "That game does not exist."},
      {CloudError::Unexpected{"expected object", 200}, "api_unreachable",
       "Corvelle answered 200 with something unexpected (expected object)."},
      {CloudError::Store{StoreError::failed("the keychain could not be opened")}, "error",
       "the secret store failed: the keychain could not be opened"},
      {CloudError::Store{StoreError::invalid_name()}, "error", "that is not a name a secret can be kept under"},
  };
  for (auto const& c : cases) {
    auto e = core::from_cloud_error(c.cloud);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    // Ties the message to CloudError::text(), so the two wordings cannot drift apart.
    EXPECT_EQ(e.message, c.cloud.text());
    EXPECT_FALSE(e.tarvelMessage);
    EXPECT_FALSE(e.httpStatus);  // a service status is never carried over
  }
}

TEST(CoreError, AsSentence) {
  EXPECT_EQ(core::as_sentence("the secret store failed: the keychain failed"),
            "The secret store failed: the keychain failed.");
  // Empty text has no first letter to raise, and still gets its full stop.
  EXPECT_EQ(core::as_sentence(""), ".");
}

}  // namespace
