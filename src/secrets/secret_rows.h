// The stored rows of the secret store: one `app_kv` row per secret under "quire-mark-secret:" + name,
// holding the sealed Base64 text itself. Writing or deleting a row ties in the publication queue: with
// roam an AI API key name is queued in the same transaction, without it a pending publication refuses
// the change. Listing never touches the key file; the proof that every row opens reads it once a row.
//
// All of them run on the connection they are given with the `Db` lock held by the caller.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"

namespace qm::secrets {

// In one "BEGIN IMMEDIATE" transaction: without `roam`, refuses with "ui/superseded" "Credential has a
// pending local publication" while the name is queued; upserts the sealed text (or deletes the row when
// there is none; a missing row is no error); with `roam` and an AI API key name, queues the name with
// `source` (record_restored_credential_publication). Any failure rolls the whole change back.
void store_secret_row(sql::Connection& conn, std::string_view name, const std::optional<std::string>& sealed,
                      bool roam, const std::optional<nlohmann::json>& source);

// The names whose stored key begins, byte for byte, with "quire-mark-secret:" + `prefix` (no wildcard,
// no case folding), without that prefix, in ascending byte order.
std::vector<std::string> list_secret_keys(sql::Connection& conn, std::string_view prefix);

// Opens every row under "quire-mark-secret:" with the key file of `key_dir` (decrypt_secret_with_key_file)
// and wipes each plaintext at once: the proof that the key still opens every stored secret. `before_each`,
// when set, runs before each row is opened, given the secret's slot (its name after the prefix): a cancel
// or time check, a refusal, which ends the walk by throwing. With `name_slot` a row that does not open is
// refused with the decryption's error followed by ": " and its slot. Answers the number of rows opened;
// the first failure ends the walk.
std::uint64_t open_every_stored_secret(sql::Connection& conn, const std::filesystem::path& key_dir,
                                       const std::function<void(std::string_view slot)>& before_each,
                                       bool name_slot = false);

}  // namespace qm::secrets
