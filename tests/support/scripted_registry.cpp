/*
 * Answers registry calls from a map while queued rules interfere. The overridden operations share
 * one path: before() may throw, the map is read or changed, then after_call() runs matching edits.
 * A call that throws in before() leaves the map and the counters as they were and is not seen by
 * edit rules.
 */
#include "support/scripted_registry.h"

namespace qm::desktop {

void ScriptedRegistry::fail(RegistryOp op, std::string key, std::optional<std::string> name, std::string text,
                            int skip) {
  rules_.push_back(Rule{op, std::move(key), std::move(name), skip, std::move(text), nullptr});
}

void ScriptedRegistry::after(RegistryOp op, std::string key, std::optional<std::string> name, Edit edit,
                             int skip) {
  rules_.push_back(Rule{op, std::move(key), std::move(name), skip, std::nullopt, std::move(edit)});
}

// Changes the rule it tests: with skip 2, the first two matches lower it to 1 and 0, and the third
// fires. The root is not compared, so a rule applies to its key under every root.
bool ScriptedRegistry::matches(Rule& rule, RegistryOp op, std::string_view key, std::string_view name) {
  if (rule.spent || rule.op != op || rule.key != key || (rule.name && *rule.name != name)) return false;
  if (rule.skip > 0) {
    --rule.skip;
    return false;
  }
  rule.spent = true;
  return true;
}

void ScriptedRegistry::before(RegistryOp op, std::string_view key, std::string_view name) {
  for (auto& rule : rules_) {
    // The throw ends the scan and later rules keep their skips, so two skip-0 failures for one
    // call hit two successive calls.
    if (rule.failure && matches(rule, op, key, name)) throw RegistryFailure(*rule.failure);
  }
  ++calls_[op];
}

void ScriptedRegistry::after_call(RegistryOp op, std::string_view key, std::string_view name) {
  // Collect first: an edit may add rules.
  std::vector<Edit> edits;
  for (auto& rule : rules_) {
    if (!rule.failure && matches(rule, op, key, name)) edits.push_back(rule.edit);
  }
  // These rules are already spent, so an edit that makes an ordinary call cannot fire itself
  // again.
  for (auto& e : edits) e(*this);
}

void ScriptedRegistry::raw_set(RegistryRoot root, const std::string& key, const std::string& name,
                               RegistryValue value) {
  for (std::size_t i = 0; i <= key.size(); ++i) {
    // Creates the ancestors too: `A\B` adds `A` at i = 1 and `A\B` at i = 3.
    if (i == key.size() || key[i] == '\\') keys_[{root, key.substr(0, i)}];
  }
  keys_[{root, key}][name] = std::move(value);
}

void ScriptedRegistry::raw_delete(RegistryRoot root, const std::string& key, const std::string& name) {
  auto k = keys_.find({root, key});
  // The key stays when its last value goes, so key_exists() still answers true.
  if (k != keys_.end()) k->second.erase(name);
}

std::optional<RegistryValue> ScriptedRegistry::peek(RegistryRoot root, const std::string& key,
                                                    const std::string& name) const {
  auto k = keys_.find({root, key});
  if (k == keys_.end()) return std::nullopt;
  auto v = k->second.find(name);
  if (v == k->second.end()) return std::nullopt;
  return v->second;
}

int ScriptedRegistry::calls(RegistryOp op) const {
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

ScriptedRegistry::Snapshot ScriptedRegistry::snapshot(RegistryRoot root) const {
  Snapshot out;
  for (const auto& [k, values] : keys_) {
    if (std::get<0>(k) != root) continue;
    // A key without values leaves no entry in the snapshot.
    for (const auto& [name, value] : values) out[{std::get<1>(k), name}] = value;
  }
  return out;
}

bool ScriptedRegistry::key_exists(RegistryRoot root, std::string_view key) {
  before(RegistryOp::KeyExists, key, "");
  // Read before the edits run, so a simulated concurrent change shows from the next call on.
  const bool exists = keys_.contains({root, std::string(key)});
  after_call(RegistryOp::KeyExists, key, "");
  return exists;
}

std::optional<RegistryValue> ScriptedRegistry::query_value(RegistryRoot root, std::string_view key,
                                                           std::string_view name) {
  before(RegistryOp::Query, key, name);
  auto v = peek(root, std::string(key), std::string(name));
  after_call(RegistryOp::Query, key, name);
  return v;
}

void ScriptedRegistry::set_value(RegistryRoot root, std::string_view key, std::string_view name,
                                 const RegistryValue& value) {
  before(RegistryOp::Set, key, name);
  raw_set(root, std::string(key), std::string(name), value);
  after_call(RegistryOp::Set, key, name);
}

void ScriptedRegistry::delete_value(RegistryRoot root, std::string_view key, std::string_view name) {
  before(RegistryOp::Delete, key, name);
  raw_delete(root, std::string(key), std::string(name));
  after_call(RegistryOp::Delete, key, name);
}

}  // namespace qm::desktop
