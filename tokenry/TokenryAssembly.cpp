/*
 * Registers factories for the listener, the URL session and the endpoint, and holds the functions
 * that build them. Resolving the listener runs MakeAuthenticatorServiceListener, which gathers
 * session, signer and endpoint and hands them to MakeAuthenticatorService. The factories share one
 * configuration by reference, so the object it refers to must outlive every later resolve.
 */
#include "tokenry/TokenryAssembly.h"

#include <unistd.h>

#include "platform/sys/Check.h"

void TokenryAssembly::load(brimwell::ProxyContainer& container) {
  // The lambdas below capture what this reference is bound to, the assembly's own member, so they
  // stay usable after load returns but not after the assembly is destroyed.
  const TokenryConfiguration& configuration = configuration_;
  container.publicRegistry().registerType<pluvane::PlvJWTAuthenticatorServiceListener>(
      "", [&configuration](brimwell::ResolverType& resolver) {
        return MakeAuthenticatorServiceListener(resolver, configuration);
      });
  container.privateRegistry().lazy([&configuration](brimwell::RegistrationContainer& registry) {
    RegisterPrivateTokenryServices(registry, configuration);
  });
}

void RegisterPrivateTokenryServices(brimwell::RegistrationContainer& registry,
                                    const TokenryConfiguration& configuration) {
  registry.registerType<pluvane::UrlSession>(
      kTokenryURLSessionName,
      [&configuration](brimwell::ResolverType&) { return MakeTokenryURLSession(configuration); });
  // The endpoint is put in the singleton scope; the session's registration above names no scope.
  registry
      .registerType<pluvane::PlvEndpoint>(
          "", [&configuration](brimwell::ResolverType&) { return MakeWeatherDataEndpoint(configuration); })
      .inScope(brimwell::Scope::kSingleton);
}

std::shared_ptr<pluvane::UrlSession> MakeTokenryURLSession(const TokenryConfiguration& configuration) {
  pluvane::UrlSessionConfiguration session = pluvane::UrlSessionConfiguration::defaultConfiguration();
  session.requestCachePolicy = pluvane::RequestCachePolicy::kReloadIgnoringLocalAndRemoteCacheData;
  // Both settings must be in place before create, which takes the configuration over by move.
  session.trustAnchorFile = configuration.trustAnchorFile;
  return pluvane::UrlSession::create(std::move(session));
}

std::shared_ptr<pluvane::PlvEndpoint> MakeWeatherDataEndpoint(const TokenryConfiguration& configuration) {
  StatusOr<pluvane::Url> url = pluvane::ParseBaseUrl(configuration.baseUrl);
  // A base URL read by ParseTokenryConfiguration has already passed the same parser. This check
  // also covers one that did not come that way, such as the default kept when the key is absent,
  // and must precede the dereference below.
  HV_CHECK(url.ok(), "the weather data service's base URL: %s", url.status().describe().c_str());
  return std::make_shared<pluvane::PlvEndpoint>(std::move(*url));
}

// Takes the signer through its interface type, so a caller can supply another one than the
// device's. The pointers are passed by value and moved on.
std::shared_ptr<pluvane::PlvJWTAuthenticatorService> MakeAuthenticatorService(
    std::shared_ptr<pluvane::UrlSession> session, std::shared_ptr<pluvane::PlvSignerType> signer,
    std::shared_ptr<pluvane::PlvEndpoint> endpoint, pluvane::PlvVersion version) {
  return std::make_shared<pluvane::PlvJWTAuthenticatorService>(pluvane::AsPlvURLSession(std::move(session)),
                                                               std::move(signer), std::move(endpoint),
                                                               version, std::nullopt);
}

std::shared_ptr<pluvane::PlvJWTAuthenticatorServiceListener> MakeAuthenticatorServiceListener(
    brimwell::ResolverType& resolver, const TokenryConfiguration& configuration) {
  // Found by name, so this must be the constant that RegisterPrivateTokenryServices registers the
  // session under.
  std::shared_ptr<pluvane::UrlSession> session =
      resolver.resolve<pluvane::UrlSession>(kTokenryURLSessionName);
  HV_CHECK(session != nullptr, "no URL session \"%s\" to resolve", kTokenryURLSessionName);
  StatusOr<std::shared_ptr<pluvane::PlvJWTTornelSigner>> signer =
      pluvane::PlvJWTTornelSigner::create(configuration.stateDirectory, ::geteuid());
  HV_CHECK(signer.ok(), "the device's signer: %s", signer.status().describe().c_str());
  std::shared_ptr<pluvane::PlvEndpoint> endpoint = resolver.resolve<pluvane::PlvEndpoint>();
  HV_CHECK(endpoint != nullptr, "no weather data endpoint to resolve");
  const pluvane::PlvVersion version = pluvane::PlvVersion::v3;
  return std::make_shared<pluvane::PlvJWTAuthenticatorServiceListener>(
      MakeAuthenticatorService(std::move(session), std::move(*signer), std::move(endpoint), version));
}
