/*
 * Builds instances on demand from factories that assemblies registered. The constructor runs each
 * assembly's load against the two registries; afterwards both resolvers forward to resolveIn,
 * which finds the registration, tries the pool for a singleton and otherwise runs the factory.
 * Factories get the inner resolver, so nested requests re-enter resolveIn on the same thread,
 * which is why its mutex is recursive.
 */
#include "platform/brimwell/Container.h"

#include "platform/sys/Check.h"

namespace brimwell {

std::shared_ptr<void> SingletonPool::find(const Key& key) const {
  std::lock_guard lock(mutex_);
  auto it = instances_.find(key);
  return it == instances_.end() ? nullptr : it->second;
}

// Replaces an instance already kept under the key.
void SingletonPool::keep(const Key& key, std::shared_ptr<void> instance) {
  std::lock_guard lock(mutex_);
  instances_[key] = std::move(instance);
}

std::size_t SingletonPool::size() const {
  std::lock_guard lock(mutex_);
  return instances_.size();
}

internal::Registration& RegistrationContainer::add(
    std::type_index type, const std::string& name,
    std::function<std::shared_ptr<void>(ResolverType&)> factory) {
  // try_emplace leaves an existing entry untouched, and the check then aborts. The scope stays
  // kGraph unless the returned Definition changes it.
  auto [it, added] = registrations_.try_emplace({type, name});
  HV_CHECK(added, "%s registered twice under the name \"%s\"", type.name(), name.c_str());
  it->second.factory = std::move(factory);
  return it->second;
}

internal::Registration* RegistrationContainer::find(std::type_index type, const std::string& name) {
  // A block may itself hand over blocks; each runs once.
  while (!pending_.empty()) {
    // Moved out before running, because a block that calls lazy() appends to pending_ and would
    // invalidate the loop. If block A hands over B, the first pass runs A and the second runs B.
    std::vector<Block> blocks = std::move(pending_);
    pending_.clear();
    for (Block& block : blocks) block(*this);
  }
  auto it = registrations_.find({type, name});
  return it == registrations_.end() ? nullptr : &it->second;
}

class Container::Resolver : public ResolverType {
 public:
  Resolver(Container& container, bool withPrivate) : container_(container), withPrivate_(withPrivate) {}

 protected:
  std::shared_ptr<void> resolveErased(std::type_index type, const std::string& name) override {
    return container_.resolveIn(withPrivate_, type, name);
  }

 private:
  Container& container_;
  bool withPrivate_;
};

Container::Container(const std::vector<std::shared_ptr<AssemblyType>>& bundleAssemblies,
                     const std::vector<std::shared_ptr<AssemblyType>>& assemblies,
                     std::shared_ptr<SingletonPool> pool, Environment environment)
    : environment_(environment),
      pool_(pool ? std::move(pool) : std::make_shared<SingletonPool>()),
      publicResolver_(std::make_unique<Resolver>(*this, false)),
      innerResolver_(std::make_unique<Resolver>(*this, true)) {
  // The proxy lives only during construction, so an assembly must not keep a reference to it, for
  // instance in a lazy block.
  ProxyContainer proxy(public_, private_, environment_);
  assemblies_ = bundleAssemblies;
  assemblies_.insert(assemblies_.end(), assemblies.begin(), assemblies.end());
  for (const std::shared_ptr<AssemblyType>& assembly : assemblies_) {
    HV_CHECK(assembly != nullptr, "a container was handed no assembly");
    assembly->load(proxy);
  }
}

// Defined here because destroying the unique_ptr members needs the complete Resolver type.
Container::~Container() = default;

ResolverType& Container::resolver() {
  return *publicResolver_;
}

std::shared_ptr<void> Container::resolveIn(bool withPrivate, std::type_index type, const std::string& name) {
  std::lock_guard lock(mutex_);
  SingletonPool::Key key{false, type, name};
  // The public registry is asked first, so a public registration hides a private one of the same
  // type and name even from factories.
  internal::Registration* registration = public_.find(type, name);
  if (registration == nullptr && withPrivate) {
    // Keeps singletons of the two registries apart when type and name are equal.
    key.inPrivate = true;
    registration = private_.find(type, name);
  }
  if (registration == nullptr) return nullptr;
  if (registration->scope == Scope::kSingleton) {
    if (std::shared_ptr<void> kept = pool_->find(key)) return kept;
  }
  // If A's factory resolves B and B's resolves A, the second insert of A fails and aborts instead
  // of recursing forever.
  HV_CHECK(building_.insert(registration).second, "%s (\"%s\") needs itself to be built", type.name(),
           name.c_str());
  std::shared_ptr<void> instance = registration->factory(*innerResolver_);
  building_.erase(registration);
  // An empty result is not kept, so the next resolve runs the factory again.
  if (instance && registration->scope == Scope::kSingleton) pool_->keep(key, instance);
  return instance;
}

}  // namespace brimwell
