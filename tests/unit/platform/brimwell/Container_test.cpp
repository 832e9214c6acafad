/*
 * Checks how a container hands out instances. A test gives ContainerOf a load function,
 * TestAssembly runs it against a ProxyContainer to make the registrations, and the test then
 * resolves through the container's own resolver. Private registrations give null there, so the
 * tests resolve a public Probe, whose factory looks the Parts up from inside and carries them out
 * for comparison. Load functions and factories hold test locals by reference, so those locals must
 * outlive the container.
 */
#include "platform/brimwell/Container.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brimwell {
namespace {

struct Part {
  int serial = 0;
};

// What a probe's factory saw through the resolver it was handed.
struct Probe {
  std::shared_ptr<Part> first;
  std::shared_ptr<Part> second;
};

// An assembly whose load is the test's.
class TestAssembly : public AssemblyType {
 public:
  explicit TestAssembly(std::function<void(ProxyContainer&)> load) : load_(std::move(load)) {}
  void load(ProxyContainer& container) override { load_(container); }

 private:
  std::function<void(ProxyContainer&)> load_;
};

// The default argument is evaluated at each call, so a container built without a pool gets a new
// one and shares no singletons with another test. Pass a pool to look into it afterwards.
std::unique_ptr<Container> ContainerOf(
    std::function<void(ProxyContainer&)> load,
    std::shared_ptr<SingletonPool> pool = std::make_shared<SingletonPool>()) {
  return std::make_unique<Container>(
      std::vector<std::shared_ptr<AssemblyType>>{},
      std::vector<std::shared_ptr<AssemblyType>>{std::make_shared<TestAssembly>(load)}, std::move(pool),
      Environment::kNormal);
}

// A factory of Parts numbered in the order they are made.
std::function<std::shared_ptr<Part>(ResolverType&)> Counting(int& made) {
  // The increment runs before the Part is made, so the first has serial 1 and made equals the
  // number built.
  return [&made](ResolverType&) { return std::make_shared<Part>(Part{++made}); };
}

// Registers a Probe that resolves the Part named name twice from inside.
void RegisterProbe(RegistrationContainer& registry, const std::string& name = {}) {
  // The name is captured by value, because the factory runs at resolve time, when the argument may
  // be gone.
  registry.registerType<Probe>("", [name](ResolverType& resolver) {
    auto probe = std::make_shared<Probe>();
    probe->first = resolver.resolve<Part>(name);
    probe->second = resolver.resolve<Part>(name);
    return probe;
  });
}

TEST(BrimwellContainer, DefaultScopeMakesAnInstancePerResolveAndSingletonKeepsOneInThePool) {
  int made = 0;
  auto pool = std::make_shared<SingletonPool>();
  auto container = ContainerOf(
      [&](ProxyContainer& proxy) {
        proxy.privateRegistry().registerType<Part>("graph", Counting(made));
        Definition<Part> kept = proxy.privateRegistry().registerType<Part>("kept", Counting(made));
        EXPECT_EQ(kept.inScope(Scope::kSingleton).scope(), Scope::kSingleton);
        proxy.publicRegistry().registerType<Probe>("graph", [](ResolverType& resolver) {
          return std::make_shared<Probe>(
              Probe{resolver.resolve<Part>("graph"), resolver.resolve<Part>("graph")});
        });
        RegisterProbe(proxy.publicRegistry(), "kept");
      },
      pool);
  std::shared_ptr<Probe> graph = container->resolver().resolve<Probe>("graph");
  ASSERT_TRUE(graph && graph->first && graph->second);
  EXPECT_NE(graph->first, graph->second);
  std::shared_ptr<Probe> kept = container->resolver().resolve<Probe>();
  std::shared_ptr<Probe> keptAgain = container->resolver().resolve<Probe>();
  // Two null Parts would compare equal, so this has to hold before the pointers are compared.
  ASSERT_TRUE(kept && kept->first);
  EXPECT_NE(kept, keptAgain) << "the probe itself is in the default scope";
  EXPECT_EQ(kept->first, kept->second);
  EXPECT_EQ(kept->first, keptAgain->first);
  // Two Parts for the graph probe and one kept Part for the four lookups of the two unnamed
  // probes.
  EXPECT_EQ(made, 3);
  EXPECT_EQ(pool->size(), 1u);
}

TEST(BrimwellContainer, PrivateRegistrationsResolveOnlyThroughTheResolverFactoriesGet) {
  int made = 0;
  auto container = ContainerOf([&](ProxyContainer& proxy) {
    proxy.privateRegistry().registerType<Part>("", Counting(made));
    proxy.privateRegistry().registerType<Part>(
        "other", [](ResolverType&) { return std::make_shared<Part>(Part{-1}); });
    RegisterProbe(proxy.publicRegistry());
    EXPECT_EQ(proxy.environment(), Environment::kNormal);
  });
  ResolverType& resolver = container->resolver();
  EXPECT_EQ(resolver.resolve<Part>(), nullptr);
  EXPECT_EQ(resolver.resolve<Part>("other"), nullptr);
  EXPECT_EQ(resolver.resolve<Probe>("no such name"), nullptr);
  EXPECT_EQ(resolver.resolve<int>(), nullptr);
  std::shared_ptr<Probe> probe = resolver.resolve<Probe>();
  ASSERT_TRUE(probe && probe->first);
  EXPECT_EQ(probe->first->serial, 1) << "the unnamed registration, not the one named \"other\"";
}

TEST(BrimwellContainer, LazyBlockRegistersOnceAtTheFirstLookupOfItsRegistry) {
  int blocks = 0, made = 0;
  auto container = ContainerOf([&](ProxyContainer& proxy) {
    RegisterProbe(proxy.publicRegistry());
    proxy.privateRegistry().lazy([&](RegistrationContainer& registry) {
      // Runs after load has returned, so what it captures must live in the test and not in load.
      ++blocks;
      registry.registerType<Part>("", Counting(made)).inScope(Scope::kSingleton);
    });
  });
  EXPECT_EQ(blocks, 0) << "loading the assembly runs no block";
  std::shared_ptr<Probe> probe = container->resolver().resolve<Probe>();
  ASSERT_TRUE(probe && probe->first);
  EXPECT_EQ(probe->first, probe->second);
  (void)container->resolver().resolve<Probe>();
  EXPECT_EQ(blocks, 1);
  EXPECT_EQ(made, 1);
}

TEST(BrimwellContainerDeathTest, BrokenWiringStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Building the container is enough to die: the second registration of one type and name is the
  // error, and nothing is resolved.
  EXPECT_DEATH(ContainerOf([](ProxyContainer& proxy) {
                 for (int i = 0; i < 2; ++i)
                   proxy.publicRegistry().registerType<Part>("twice", [](ResolverType&) { return nullptr; });
               }),
               "registered twice");
  auto cycle = ContainerOf([](ProxyContainer& proxy) {
    proxy.publicRegistry().registerType<Part>(
        "", [](ResolverType& resolver) { return resolver.resolve<Part>(); });
  });
  // The container is built outside the death check: registering a cycle is accepted, and resolving
  // it, when the factory asks for the Part it is making, ends the process.
  EXPECT_DEATH(cycle->resolver().resolve<Part>(), "needs itself");
}

}  // namespace
}  // namespace brimwell
