// Wiping the document side of one plugin's storage: its documents in every collection (the asset records
// of "_host_assets" included), the generations of its collections, the atomic receipts, durable jobs and
// change cursors held under its owner text "plugin:<id>", its entries of the capability change feed, and
// then its asset blobs. Its key-value rows, installed files and update journal are left alone.
//
// Runs on the connection behind the `Db` lock, which the caller holds for the whole purge so that nothing
// interleaves with it; opens its own transaction, so it must not run inside one. Throws CommandError.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/sqlite.h"

namespace qm::plugins {

// In order: the asset namespace must be idle (the plugin id rule, "Invalid asset owner"; a journalled
// update, "plugin/data-busy"), and either answer deletes nothing; the deletions in one "BEGIN DEFERRED"
// transaction (any failure rolls all of them back); then the asset blobs are reconciled against the now
// empty asset records. A failure of that last step is the answer although the deletions stay committed;
// running the purge again repeats it on empty tables.
void purge_plugin_data(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view plugin_id);

}  // namespace qm::plugins
