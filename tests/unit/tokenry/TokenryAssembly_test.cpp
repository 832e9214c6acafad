/*
 * Builds a real container from the assembly under test and a small probe assembly, then walks from
 * the resolved listener down to its service, session, signer and endpoint to see how they were
 * wired. The probe's factory runs inside the container, so it can report an endpoint that the test
 * itself cannot resolve. A second test expects the process to end on a base URL with a path and on
 * a state directory anyone may write.
 */
#include "tokenry/TokenryAssembly.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

// What a factory of another assembly gets when it resolves the endpoint
// twice from the same container.
struct EndpointProbe {
  std::shared_ptr<pluvane::PlvEndpoint> first;
  std::shared_ptr<pluvane::PlvEndpoint> second;
};

// Registered publicly so that the test can resolve the probe, while the factory uses the resolver
// handed to it inside the container.
class ProbeAssembly : public brimwell::AssemblyType {
 public:
  void load(brimwell::ProxyContainer& container) override {
    container.publicRegistry().registerType<EndpointProbe>("", [](brimwell::ResolverType& resolver) {
      return std::make_shared<EndpointProbe>(
          EndpointProbe{resolver.resolve<pluvane::PlvEndpoint>(), resolver.resolve<pluvane::PlvEndpoint>()});
    });
  }
};

// The configuration refers to the directory only by its path, so state has to outlive whatever
// uses the result.
TokenryConfiguration TestConfiguration(const testsupport::TempDir& state) {
  TokenryConfiguration configuration;
  configuration.baseUrl = "https://weather.example";
  configuration.trustAnchorFile = "/etc/test/ca.pem";
  configuration.stateDirectory = state.path();
  return configuration;
}

TEST(TokenryAssembly, WiresTheAuthenticatorFromTheNamedUncachedSessionAndTheOneEndpoint) {
  testsupport::TempDir state;
  brimwell::Container container(
      {}, {std::make_shared<TokenryAssembly>(TestConfiguration(state)), std::make_shared<ProbeAssembly>()},
      std::make_shared<brimwell::SingletonPool>(), brimwell::Environment::kNormal);
  brimwell::ResolverType& resolver = container.resolver();

  auto listener = resolver.resolve<pluvane::PlvJWTAuthenticatorServiceListener>();
  ASSERT_NE(listener, nullptr);
  // The cast checks the concrete type and opens its accessors; another type gives null and ends
  // the test before it is used.
  auto service = std::dynamic_pointer_cast<pluvane::PlvJWTAuthenticatorService>(listener->delegate());
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->version(), pluvane::PlvVersion::v3);
  EXPECT_EQ(service->timeout(), std::nullopt);
  auto adapted = std::dynamic_pointer_cast<pluvane::PlvPlatformURLSession>(service->session());
  ASSERT_NE(adapted, nullptr);
  const pluvane::UrlSessionConfiguration& session = adapted->platformSession()->configuration();
  EXPECT_EQ(static_cast<int>(session.requestCachePolicy), 4);
  EXPECT_EQ(session.trustAnchorFile, "/etc/test/ca.pem");
  EXPECT_NE(std::dynamic_pointer_cast<pluvane::PlvJWTTornelSigner>(service->signer()), nullptr);
  EXPECT_EQ(service->endpoint()->tokenUrl(service->version()), "https://weather.example/v3/token");

  auto probe = resolver.resolve<EndpointProbe>();
  ASSERT_NE(probe, nullptr);
  // shared_ptr equality compares addresses. Two nulls would also be equal, but the next line ties
  // them to the endpoint used above.
  EXPECT_EQ(probe->first, probe->second);
  EXPECT_EQ(probe->first, service->endpoint());

  // The parts are the assembly's own.
  EXPECT_EQ(resolver.resolve<pluvane::UrlSession>(kTokenryURLSessionName), nullptr);
  EXPECT_EQ(resolver.resolve<pluvane::PlvEndpoint>(), nullptr);
}

TEST(TokenryAssemblyDeathTest, ABaseUrlThatDoesNotParseStopsTheProcess) {
  // In this style the child runs the test again from its start, so the setup before each
  // EXPECT_DEATH is repeated there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::TempDir state;
  TokenryConfiguration configuration = TestConfiguration(state);
  configuration.baseUrl = "https://weather.example/with/a/path";
  EXPECT_DEATH(MakeWeatherDataEndpoint(configuration), "base URL");
  // Starting over restores the good base URL, leaving the directory's mode as the only cause of
  // the second death.
  configuration = TestConfiguration(state);
  ASSERT_EQ(::chmod(state.path().c_str(), 0777), 0);
  // Building the container must succeed, as it stands outside EXPECT_DEATH; the process ends only
  // on resolving.
  brimwell::Container container({}, {std::make_shared<TokenryAssembly>(configuration)},
                                std::make_shared<brimwell::SingletonPool>(), brimwell::Environment::kNormal);
  EXPECT_DEATH(container.resolver().resolve<pluvane::PlvJWTAuthenticatorServiceListener>(),
               "device's signer");
}

}  // namespace
