#include "agent/observer.h"

namespace vellbrim::agent {
namespace {

// The context key of the observer: private to this file, so no other code
// can store or read a value under it.
struct observerKey {
  std::shared_ptr<Observer> obs;
};

}  // namespace

Context WithObserver(const Context& ctx, std::shared_ptr<Observer> obs) {
  if (!obs) return ctx;
  return WithValue(ctx, std::make_shared<observerKey>(observerKey{std::move(obs)}));
}

std::shared_ptr<Observer> ObserverFrom(const Context& ctx) {
  if (std::shared_ptr<observerKey> key = ctx.Value<observerKey>()) return key->obs;
  return std::make_shared<nopObserver>();
}

}  // namespace vellbrim::agent
