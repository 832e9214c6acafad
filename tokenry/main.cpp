// tokenry: the on-demand service that hands out the weather data service's
// tokens. It only wires the authenticator in the container and serves its
// listener; socket activation starts it when a client connects.
#include <signal.h>

#include <memory>

#include "platform/brimwell/Container.h"
#include "platform/dispatch/Queue.h"
#include "platform/sys/Check.h"
#include "platform/zelq/Listener.h"
#include "tokenry/TokenryAssembly.h"

int main() {
  // A peer that leaves, or a server that hangs up, must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  StatusOr<TokenryConfiguration> configuration = ReadTokenryConfiguration();
  HV_CHECK(configuration.ok(), "%s", configuration.status().describe().c_str());

  brimwell::Container container({}, {std::make_shared<TokenryAssembly>(std::move(*configuration))},
                                std::make_shared<brimwell::SingletonPool>(), brimwell::Environment::kNormal);
  brimwell::ResolverType& resolver = container.resolver();
  StatusOr<std::unique_ptr<zelq::Listener>> listener = zelq::Listener::createFromActivation(
      dispatch::Queue::createSerial("com.quennet.nimbrel.tokenry.listener", dispatch::Qos::kUtility));
  HV_CHECK(listener.ok(), "the service's listener: %s", listener.status().describe().c_str());
  std::shared_ptr<pluvane::PlvJWTAuthenticatorServiceListener> served =
      resolver.resolve<pluvane::PlvJWTAuthenticatorServiceListener>();
  HV_CHECK(served != nullptr, "no authenticator listener to resolve");
  (*listener)->setDelegate(served);
  (*listener)->activate();
  return 0;
}
