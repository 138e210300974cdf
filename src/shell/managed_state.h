// StateRegistry: the application's managed state, one value per type, alive until the application ends.
//
// Values are registered once per type (a second registration of a type is fatal, with the framework's
// message "state for type '{}' is already being managed") and looked up by type from any thread; a looked-up
// reference stays valid for the life of the registry. Registration and lookup take one internal lock, so
// a blocking-pool task may look state up while setup is still registering more.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "shell/fatal.h"

namespace qm::shell {

// The readable name of a type ("qm::shell::ExitCoordination").
std::string type_display_name(const std::type_info& type);

class StateRegistry {
 public:
  template <class T>
  T& add(std::shared_ptr<T> value) {
    std::unique_lock lock(mu_);
    auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)), value);
    if (!inserted) {
      lock.unlock();
      fatal("state for type '" + type_display_name(typeid(T)) + "' is already being managed");
    }
    return *value;
  }

  template <class T>
  T* try_get() const {
    std::shared_lock lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  template <class T>
  std::shared_ptr<T> try_get_shared() const {
    std::shared_lock lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace qm::shell
