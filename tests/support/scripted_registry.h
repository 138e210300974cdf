// ScriptedRegistry: an in-memory Registry for tests that can fail on purpose and can simulate another
// program editing the registry between two calls of the code under test. Rules are matched in the order
// they were added; each fires once. Single-threaded use (the code under test calls it from one thread).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "desktop/registry.h"

namespace qm::desktop {

enum class RegistryOp : std::uint8_t { KeyExists, Query, Set, Delete };

class ScriptedRegistry final : public Registry {
 public:
  using Edit = std::function<void(ScriptedRegistry&)>;

  // The `skip`+1-th call of `op` on key (and value name, when given) throws RegistryFailure(text).
  void fail(RegistryOp op, std::string key, std::optional<std::string> name, std::string text, int skip = 0);
  // After the `skip`+1-th successful call of `op` on key (and name) completes, `edit` runs: the edit of
  // a concurrent program. Inside it use raw_set / raw_delete, which bypass the rules.
  void after(RegistryOp op, std::string key, std::optional<std::string> name, Edit edit, int skip = 0);

  void raw_set(RegistryRoot root, const std::string& key, const std::string& name, RegistryValue value);
  void raw_delete(RegistryRoot root, const std::string& key, const std::string& name);
  // The current value without going through the rules.
  std::optional<RegistryValue> peek(RegistryRoot root, const std::string& key, const std::string& name) const;

  // Number of calls of `op` (all keys) that reached the store.
  int calls(RegistryOp op) const;
  // Every (key, name, value-or-absent) of a root, for whole-state comparisons.
  using Snapshot = std::map<std::pair<std::string, std::string>, RegistryValue>;
  Snapshot snapshot(RegistryRoot root) const;

  bool key_exists(RegistryRoot root, std::string_view key) override;
  std::optional<RegistryValue> query_value(RegistryRoot root, std::string_view key,
                                           std::string_view name) override;
  void set_value(RegistryRoot root, std::string_view key, std::string_view name,
                 const RegistryValue& value) override;
  void delete_value(RegistryRoot root, std::string_view key, std::string_view name) override;

 private:
  struct Rule {
    RegistryOp op;
    std::string key;
    std::optional<std::string> name;
    int skip;
    std::optional<std::string> failure;  // set: throw; unset: run edit
    Edit edit;
    bool spent = false;
  };
  void before(RegistryOp op, std::string_view key, std::string_view name);
  void after_call(RegistryOp op, std::string_view key, std::string_view name);
  bool matches(Rule& rule, RegistryOp op, std::string_view key, std::string_view name);

  std::vector<Rule> rules_;
  std::map<std::tuple<RegistryRoot, std::string>, std::map<std::string, RegistryValue>> keys_;
  std::map<RegistryOp, int> calls_;
};

}  // namespace qm::desktop
