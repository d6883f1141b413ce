#pragma once
// A test fixture with a runtime, the fake Corvelle service, an in-memory secret store and a service client
// pointed at the fake.
#include "cloud/client.hpp"
#include "cloud/session.hpp"
#include "json/record.hpp"
#include "kit/fake_service.hpp"
#include "runtime/runtime.hpp"
#include "store/memory_store.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace corvelle::kit {

class CloudFixture : public ::testing::Test {
 protected:
  runtime::Runtime rt{4};
  FakeService service;
  std::shared_ptr<store::MemoryStore> memory = std::make_shared<store::MemoryStore>();
  std::shared_ptr<cloud::Cloud> cloud = make_cloud(rt.executor(), service, memory);

  template <class T>
  T run(runtime::Task<T> task) {
    return runtime::block_on(rt, std::move(task));
  }

  // Puts a session that the fake issued into the store, as an earlier run would have left it.
  cloud::TokenPair store_session(std::optional<std::string> user = std::nullopt) {
    auto pair = service.issue_session(std::move(user));
    EXPECT_TRUE(memory->set("session", json::write(cloud::StoredSession::from(pair))));
    EXPECT_TRUE(memory->set("session-access", json::write(cloud::AccessToken::from(pair))));
    return pair;
  }

  // A client for the same fake with other options (time-outs).
  std::shared_ptr<cloud::Cloud> other_cloud(cloud::CloudOptions options) {
    return make_cloud(rt.executor(), service, memory, options);
  }
};

}  // namespace corvelle::kit
