// A whole session through the real credential store (the gnome-keyring of the sealed test run): signed in,
// found again by a new client as after a restart, and gone after sign-out.
#include "build_settings.hpp"
#include "cloud/session.hpp"
#include "util/clock.hpp"
#include "kit/fake_service.hpp"
#include "runtime/runtime.hpp"
#include "store/keychain_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace corvelle;

namespace {

TEST(CloudKeychain, SessionRoundTrip) {
  runtime::Runtime rt{4};
  kit::FakeService service;
  auto keychain = std::make_shared<store::KeychainStore>(std::string(build::app_id) + ".cloud-test-" +
                                                         std::to_string(getpid()));
  auto first = kit::make_cloud(rt.executor(), service, keychain);

  auto start = runtime::block_on(rt, cloud::start_device_sign_in(*first));
  ASSERT_TRUE(start) << start.error().text();
  auto plan = cloud::device_poll_plan(*start, core::now_unix_ms());
  auto out = runtime::block_on(rt, cloud::poll_device_sign_in(*first, plan));
  ASSERT_EQ(out.kind, cloud::SignInOutcome::Kind::signed_in) << (out.error ? out.error->text() : "");
  auto token = runtime::block_on(rt, cloud::access_token(*first, 0));
  ASSERT_TRUE(token && *token);

  // A new client (as after a restart) reads the same session from the keyring, without asking the service.
  auto second = kit::make_cloud(rt.executor(), service, keychain);
  auto again = runtime::block_on(rt, cloud::access_token(*second, 0));
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(*again);
  EXPECT_EQ((*again)->access_token, (*token)->access_token);
  EXPECT_EQ(runtime::block_on(rt, cloud::user_id(*second)).value(), out.user_id);
  EXPECT_EQ(service.requests("POST", "/v1/auth/refresh").size(), 0u);

  auto signed_out = runtime::block_on(rt, cloud::sign_out(*second));
  ASSERT_TRUE(signed_out) << signed_out.error().text();
  EXPECT_FALSE(keychain->get("session").value());
  EXPECT_FALSE(keychain->get("session-access").value());
  auto third = kit::make_cloud(rt.executor(), service, keychain);
  EXPECT_FALSE(runtime::block_on(rt, cloud::user_id(*third)).value());
}

}  // namespace
