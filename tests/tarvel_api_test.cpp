#include "tarvel/api.hpp"

#include "core/core.hpp"
#include "kit/fake_tarvel.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

using namespace corvelle;
using namespace corvelle::tarvel;
using namespace std::chrono_literals;

namespace {

struct TarvelApi : ::testing::Test {
  runtime::Runtime rt{2};
  net::HttpClient lan = make_lan_client(rt.executor()).value();
  kit::FakeTarvel fake;

  TarvelAddress address() const { return TarvelAddress::parse(fake.address()).value(); }
  TarvelClient client(std::chrono::milliseconds timeout = 10s) const {
    return TarvelClient(address(), timeout, timeout, timeout, timeout, lan);
  }
  template <class T>
  T run(runtime::Task<T> task) {
    return runtime::block_on(rt, std::move(task));
  }
  boost::system::result<TarvelProbe, ProbeError> probe(std::chrono::milliseconds timeout = 10s) {
    return run(api::probe(address(), timeout, lan, DiscoverySource::typed));
  }
};

TEST_F(TarvelApi, ProbeReadsTheInfoAndFingerprint) {
  auto p = probe();
  ASSERT_TRUE(p) << (p.error().error ? p.error().error->display() : "not a Tarvel");
  EXPECT_EQ(p->info.name, "Living room");
  EXPECT_EQ(p->info.model, "Tarvel One");
  EXPECT_EQ(p->info.os, "TarvelOS 3.1");
  EXPECT_EQ(p->info.capabilities, (std::vector<std::string>{"apps", "logs", "pair"}));
  EXPECT_EQ(p->source, DiscoverySource::typed);
  EXPECT_EQ(p->client.address, address());
  std::array<std::optional<std::string>, 1> joined{std::string("Tarvel One|Living room")};
  EXPECT_EQ(p->fingerprint(), fingerprint(joined));
  auto r = fake.requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].target, "/tarvel/info");
  EXPECT_FALSE(r[0].header("authorization"));
}

}  // namespace
