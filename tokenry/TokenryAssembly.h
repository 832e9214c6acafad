// The wiring of tokenry: the weather authenticator and its listener, built
// in the container from a URL session that never uses cached answers, the
// device's signer, the weather data service's endpoint and version v3.
//
// The public registry holds only the listener; the session and the endpoint
// are private, made when the listener's factory resolves them. Every
// failure here is a wiring that cannot work and stops the process at once.
#pragma once

#include <memory>

#include "platform/brimwell/Container.h"
#include "platform/pluvane/PlvJWTAuthenticatorServiceListener.h"
#include "platform/pluvane/UrlSession.h"
#include "tokenry/TokenryConfiguration.h"

inline constexpr char kTokenryURLSessionName[] = "tokenry";

// Holds the configuration its factories build from.
class TokenryAssembly : public brimwell::AssemblyType {
 public:
  explicit TokenryAssembly(TokenryConfiguration configuration) : configuration_(std::move(configuration)) {}
  void load(brimwell::ProxyContainer& container) override;

 private:
  TokenryConfiguration configuration_;
};

void RegisterPrivateTokenryServices(brimwell::RegistrationContainer& registry,
                                    const TokenryConfiguration& configuration);

std::shared_ptr<pluvane::UrlSession> MakeTokenryURLSession(const TokenryConfiguration& configuration);
std::shared_ptr<pluvane::PlvEndpoint> MakeWeatherDataEndpoint(const TokenryConfiguration& configuration);
std::shared_ptr<pluvane::PlvJWTAuthenticatorService> MakeAuthenticatorService(
    std::shared_ptr<pluvane::UrlSession> session, std::shared_ptr<pluvane::PlvSignerType> signer,
    std::shared_ptr<pluvane::PlvEndpoint> endpoint, pluvane::PlvVersion version);
std::shared_ptr<pluvane::PlvJWTAuthenticatorServiceListener> MakeAuthenticatorServiceListener(
    brimwell::ResolverType& resolver, const TokenryConfiguration& configuration);
