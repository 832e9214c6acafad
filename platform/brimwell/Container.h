// A small dependency-injection container: assemblies register factories of
// types (optionally under a name) into a public and a private registry, and
// a resolver builds instances from them on demand.
//
// What callers outside the container see is its public resolver, which finds
// public registrations only; every factory is handed the inner resolver,
// which finds private registrations as well, so an assembly can keep the
// parts of what it builds to itself. A registration's default scope builds a
// new instance at every resolve; the singleton scope keeps the first one in
// the container's pool for the container's life.
//
// Resolving is safe from any thread; one resolve at a time runs the
// factories, which may resolve in turn. A factory that comes back to a
// registration it is still building is a broken wiring and aborts.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

namespace brimwell {

enum class Scope { kGraph, kSingleton };

enum class Environment { kNormal, kTest };

class ResolverType {
 public:
  virtual ~ResolverType() = default;
  // The instance of T registered under name, or nullptr when there is no
  // such registration or its factory gave nothing.
  template <typename T>
  std::shared_ptr<T> resolve(const std::string& name = {}) {
    return std::static_pointer_cast<T>(resolveErased(std::type_index(typeid(T)), name));
  }

 protected:
  virtual std::shared_ptr<void> resolveErased(std::type_index type, const std::string& name) = 0;
};

// Where singletons are kept, by registry, type and name; the container
// holds its pool, so what the pool keeps lives at least as long.
class SingletonPool {
 public:
  struct Key {
    bool inPrivate = false;
    std::type_index type;
    std::string name;
    auto operator<=>(const Key&) const = default;
  };
  std::shared_ptr<void> find(const Key& key) const;
  void keep(const Key& key, std::shared_ptr<void> instance);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<Key, std::shared_ptr<void>> instances_;
};

namespace internal {

struct Registration {
  std::function<std::shared_ptr<void>(ResolverType&)> factory;
  Scope scope = Scope::kGraph;
};

}  // namespace internal

// One registration, as register gave it back: its scope may still change
// until the first resolve. The registration belongs to its registry.
template <typename T>
class Definition {
 public:
  explicit Definition(internal::Registration& registration) : registration_(&registration) {}
  Definition& inScope(Scope scope) {
    registration_->scope = scope;
    return *this;
  }
  Scope scope() const { return registration_->scope; }

 private:
  internal::Registration* registration_;
};

class RegistrationContainer {
 public:
  using Block = std::function<void(RegistrationContainer&)>;

  // Registering one type and name twice in a registry is a broken wiring
  // and aborts.
  template <typename T>
  Definition<T> registerType(const std::string& name,
                             std::function<std::shared_ptr<T>(ResolverType&)> factory) {
    return Definition<T>(add(std::type_index(typeid(T)), name,
                             [factory = std::move(factory)](ResolverType& resolver) -> std::shared_ptr<void> {
                               return factory(resolver);
                             }));
  }
  // The block registers into this registry, once, when something is first
  // looked up in it.
  void lazy(Block block) { pending_.push_back(std::move(block)); }

  // The registration of type and name, after running the pending blocks;
  // nullptr when there is none.
  internal::Registration* find(std::type_index type, const std::string& name);
  bool hasPendingBlocks() const { return !pending_.empty(); }

 private:
  internal::Registration& add(std::type_index type, const std::string& name,
                              std::function<std::shared_ptr<void>(ResolverType&)> factory);

  // Node-based, so a Definition's pointer stays valid as others are added.
  std::map<std::pair<std::type_index, std::string>, internal::Registration> registrations_;
  std::vector<Block> pending_;
};

// What an assembly registers into: the container's two registries.
class ProxyContainer {
 public:
  ProxyContainer(RegistrationContainer& publicRegistry, RegistrationContainer& privateRegistry,
                 Environment environment)
      : public_(publicRegistry), private_(privateRegistry), environment_(environment) {}
  RegistrationContainer& publicRegistry() { return public_; }
  RegistrationContainer& privateRegistry() { return private_; }
  Environment environment() const { return environment_; }

 private:
  RegistrationContainer& public_;
  RegistrationContainer& private_;
  Environment environment_;
};

class AssemblyType {
 public:
  virtual ~AssemblyType() = default;
  virtual void load(ProxyContainer& container) = 0;
};

class Container {
 public:
  // Loads the bundle assemblies, then the others, each in list order, and
  // holds them for its life.
  Container(const std::vector<std::shared_ptr<AssemblyType>>& bundleAssemblies,
            const std::vector<std::shared_ptr<AssemblyType>>& assemblies, std::shared_ptr<SingletonPool> pool,
            Environment environment);
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // The public resolver; it lives as long as the container.
  ResolverType& resolver();
  Environment environment() const { return environment_; }

 private:
  class Resolver;
  std::shared_ptr<void> resolveIn(bool withPrivate, std::type_index type, const std::string& name);

  Environment environment_;
  std::vector<std::shared_ptr<AssemblyType>> assemblies_;  // their registrations may refer to them
  std::shared_ptr<SingletonPool> pool_;
  RegistrationContainer public_;
  RegistrationContainer private_;
  std::unique_ptr<Resolver> publicResolver_;
  std::unique_ptr<Resolver> innerResolver_;
  std::recursive_mutex mutex_;                  // one resolve at a time; factories resolve again
  std::set<internal::Registration*> building_;  // under mutex_
};

}  // namespace brimwell
