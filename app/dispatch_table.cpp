/*
 * Connects command names arriving over IPC to handlers; the table decides where a handler runs and
 * how its faults are worded. dispatch_ipc_command finds the row, then either answers on the
 * calling thread or moves the request into a task for the command's own line, the blocking pool or
 * the task runtime. These paths meet in run_handler, which turns the handler's result or exception
 * into the value given to the responder. The table and its name index are compile-time constants,
 * so a row pointer stays valid in a task that outlives the request.
 */
#include "app/dispatch_table.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

#include <fmt/format.h>

#include "commands/ai_chat_commands.h"
#include "commands/annotation_commands.h"
#include "commands/atomic_commands.h"
#include "commands/backup_commands.h"
#include "commands/blob_commands.h"
#include "commands/book_digest_commands.h"
#include "commands/chapter_digest_commands.h"
#include "commands/checkpoint_commands.h"
#include "commands/context_bundle_commands.h"
#include "commands/conversation_insights_commands.h"
#include "commands/cover_commands.h"
#include "commands/desktop_commands.h"
#include "commands/durable_job_commands.h"
#include "commands/entity_commands.h"
#include "commands/event_commands.h"
#include "commands/identity_commands.h"
#include "commands/import_commands.h"
#include "commands/kv_commands.h"
#include "commands/library_commands.h"
#include "commands/local_api_commands.h"
#include "commands/memory_commands.h"
#include "commands/memory_maintenance_commands.h"
#include "commands/onboarding_commands.h"
#include "commands/plugin_asset_commands.h"
#include "commands/plugin_data_commands.h"
#include "commands/plugin_document_commands.h"
#include "commands/plugin_manager_commands.h"
#include "commands/plugin_update_commands.h"
#include "commands/profile_commands.h"
#include "commands/projection_commands.h"
#include "commands/reading_time_commands.h"
#include "commands/resource_commands.h"
#include "commands/resource_directory_commands.h"
#include "commands/resource_image_commands.h"
#include "commands/resource_preview_commands.h"
#include "commands/secret_commands.h"
#include "commands/settings_commands.h"
#include "commands/sync_commands.h"
#include "commands/web_image_cache_commands.h"
#include "core/log.h"
#include "core/system_error_text.h"
#include "local_api/local_api_service.h"
#include "db/execution.h"
#include "commands/inline_commands.h"
#include "commands/mobile_update_commands.h"

namespace qm::app {

namespace {

constexpr std::string_view kShellTarget = "quire_mark_desktop_lib";

// Mode and style are both Inline: the handler runs before dispatch_ipc_command returns, so a slow
// one holds up the calling thread, and a fault is logged and answered at the end of run_handler.
constexpr commands::CommandSpec inline_command(std::string_view name, commands::CommandHandler handler) {
  return {name, commands::CommandMode::Inline, commands::FailureStyle::Inline, handler};
}
// The place field keeps its default. Such a row reserves its turn in the storage queue while the
// request is being accepted, not when its task starts.
constexpr commands::CommandSpec storage_task(std::string_view name, commands::CommandHandler handler) {
  return {name, commands::CommandMode::Task, commands::FailureStyle::StorageExecutor, handler};
}
// A storage-executor row whose body never takes `Db`: it runs beside the storage queue.
constexpr commands::CommandSpec storage_task_beside(std::string_view name, commands::CommandHandler handler) {
  return {name, commands::CommandMode::Task, commands::FailureStyle::StorageExecutor, handler,
          commands::StoragePlace::Beside};
}
// Dispatched with app.spawn and without a place in the storage queue, so the dispatcher does not
// order its body against storage commands that arrive before or after it.
constexpr commands::CommandSpec own_blocking_task(std::string_view name, commands::CommandHandler handler) {
  return {name, commands::CommandMode::Task, commands::FailureStyle::OwnBlocking, handler};
}
// Dispatched just as an OwnBlocking row is. The style makes its difference in run_handler, where a
// fault becomes a plain text rejection in place of the reply built by own_task_failure.
constexpr commands::CommandSpec own_blocking_text_task(std::string_view name, commands::CommandHandler handler) {
  return {name, commands::CommandMode::Task, commands::FailureStyle::OwnBlockingText, handler};
}
// Shares the fault reply of OwnBlocking. The separate style keeps these rows apart in the counts
// below, so moving a row from one kind to the other is noticed at compile time.
constexpr commands::CommandSpec other_task(std::string_view name, commands::CommandHandler handler) {
  return {name, commands::CommandMode::Task, commands::FailureStyle::Other, handler};
}
// Looked up at dispatch time because the state belongs to the application and may not be managed.
// A null result is not an error here: dispatch_ipc_command then sends the task by the ordinary
// route. The returned pool belongs to the LocalApi state, not to the caller.
BlockingPool* local_api_line(shell::App& app) {
  auto* api = app.try_state<local_api::LocalApi>();
  return api != nullptr ? &api->commands() : nullptr;
}
// A local API command: its task waits for the state's lock on the local API's own line, not on a
// task-runtime thread.
constexpr commands::CommandSpec local_api_task(std::string_view name, commands::CommandHandler handler) {
  // The initialisers are positional, so the place has to be written out to reach the line field
  // after it. These rows still take no turn in the storage queue: the 189 places asserted below
  // are accounted for by storage rows.
  return {name, commands::CommandMode::Task, commands::FailureStyle::Other, handler, commands::StoragePlace::Queued,
          &local_api_line};
}

// One row per command. A row whose handler is nullptr answers "{name} is not available in this build"
// (commands::not_available_error); putting the handler's address there makes the command answer.
constexpr std::array kCommands = {
    // Inline commands (main thread)
    inline_command("app_exit_confirm", &commands::app_exit_confirm),
    inline_command("app_store_storefront", &commands::optional_text_absent),
    inline_command("book_pick_poll", &commands::optional_text_absent),
    inline_command("book_pick_start", &commands::book_pick_start),
    inline_command("checkpoint_schema_version", &commands::checkpoint_schema_version),
    inline_command("diagnostics_log_dir", &commands::diagnostics_log_dir),
    inline_command("diagnostics_read_logs", &commands::diagnostics_read_logs),
    inline_command("external_open_is_current", &commands::external_open_is_current),
    inline_command("external_open_take", &commands::external_open_take),
    inline_command("list_system_fonts", &commands::list_system_fonts),
    inline_command("move_task_to_back", &commands::no_effect),
    inline_command("plugins_commit_candidate", &commands::plugins_commit_candidate),
    inline_command("plugins_discard_candidate", &commands::plugins_discard_candidate),
    inline_command("plugins_list", &commands::plugins_list),
    inline_command("plugins_rollback", &commands::plugins_rollback),
    inline_command("plugins_uninstall", &commands::plugins_uninstall),
    inline_command("read_book_head", &commands::read_book_head),
    inline_command("set_status_bar_hidden", &commands::set_status_bar_hidden),
    inline_command("set_traffic_lights_visible", &commands::set_traffic_lights_visible),
    inline_command("set_volume_key_capture", &commands::set_volume_key_capture),
    inline_command("sync_safe_area", &commands::no_effect),
    inline_command("window_input_revision", &commands::window_input_revision),

    // Plugin staging: inflating or copying a whole plugin runs beside the other commands
    own_blocking_text_task("plugins_stage_dir", &commands::plugins_stage_dir),
    own_blocking_text_task("plugins_stage_files", &commands::plugins_stage_files),
    own_blocking_text_task("plugins_stage_zip", &commands::plugins_stage_zip),

    // Settings: key-value rows and preferences
    storage_task("get_kv", &commands::get_kv),
    storage_task("set_kv", &commands::set_kv),
    storage_task("set_kv_batch", &commands::set_kv_batch),
    storage_task("delete_kv", &commands::delete_kv),
    storage_task("replace_kv_prefix", &commands::replace_kv_prefix),
    storage_task("load_kv_all", &commands::load_kv_all),
    storage_task("wipe_all_data", &commands::wipe_all_data),
    storage_task("local_device_get", &commands::local_device_get),
    storage_task("preferences_load_all", &commands::preferences_load_all),

    // Desktop shell and updates
    storage_task("desktop_startup_enabled", &commands::desktop_startup_enabled),
    other_task("desktop_update_check", &commands::desktop_update_check),
    other_task("desktop_update_install", &commands::desktop_update_install),
    other_task("android_update_check", &commands::android_update_check),
    other_task("android_update_install", &commands::android_update_install),

    // Events and projections
    storage_task("append_events", &commands::append_events),
    own_blocking_task("apply_remote_events", &commands::apply_remote_events),
    storage_task("atomic_aggregate_revisions", &commands::atomic_aggregate_revisions),
    storage_task("atomic_commit", &commands::atomic_commit),
    storage_task("atomic_receipt_get", &commands::atomic_receipt_get),
    storage_task("commit_events", &commands::commit_events),
    own_blocking_task("finalize_staged_events", &commands::finalize_staged_events),
    storage_task("list_event_aggregate_ids", &commands::list_event_aggregate_ids),
    storage_task("read_events_since", &commands::read_events_since),
    own_blocking_task("rebuild_projections", &commands::rebuild_projections),
    own_blocking_task("stage_remote_events", &commands::stage_remote_events),
    own_blocking_task("verify_projections", &commands::verify_projections),

    // Library
    own_blocking_text_task("book_file_size", &commands::book_file_size),
    storage_task("library_begin_import", &commands::library_begin_import),
    storage_task("library_duplicate_book_groups", &commands::library_duplicate_book_groups),
    storage_task("library_duplicate_groups", &commands::library_duplicate_groups),
    storage_task("library_finish_import", &commands::library_finish_import),
    storage_task("library_get_book", &commands::library_get_book),
    storage_task("library_list_collections", &commands::library_list_collections),
    storage_task("library_list_removal_cleanup", &commands::library_list_removal_cleanup),
    storage_task("library_load", &commands::library_load),
    storage_task("library_merge_commit", &commands::library_merge_commit),
    storage_task("library_merge_preview", &commands::library_merge_preview),
    storage_task("library_put_book", &commands::library_put_book),
    storage_task("library_put_collection", &commands::library_put_collection),
    storage_task("library_release_book_files", &commands::library_release_book_files),
    storage_task("library_resolve_book", &commands::library_resolve_book),
    own_blocking_task("library_stage_import", &commands::library_stage_import),
    storage_task("virtual_book_create", &commands::virtual_book_create),
    storage_task("virtual_book_prune", &commands::virtual_book_prune),

    // Import and metadata
    storage_task("book_classification_commit", &commands::book_classification_commit),
    storage_task("book_classification_inspect", &commands::book_classification_inspect),
    storage_task("book_digest_commit", &commands::book_digest_commit),
    storage_task("book_digest_inspect", &commands::book_digest_inspect),
    storage_task("book_digest_receipt", &commands::book_digest_receipt),
    storage_task("library_cover_backlog", &commands::library_cover_backlog),
    storage_task("library_put_cover", &commands::library_put_cover),
    storage_task("web_image_cache_get", &commands::web_image_cache_get),
    storage_task("web_image_cache_put", &commands::web_image_cache_put),

    // Reading: annotations and reading time
    storage_task("annotation_delete", &commands::annotation_delete),
    storage_task("annotation_get", &commands::annotation_get),
    storage_task("annotation_inspect", &commands::annotation_inspect),
    storage_task("annotation_put", &commands::annotation_put),
    storage_task("annotations_commit", &commands::annotations_commit),
    storage_task("annotations_list", &commands::annotations_list),
    storage_task("annotations_page", &commands::annotations_page),
    storage_task("annotations_search", &commands::annotations_search),
    storage_task("backup_close_reading_sessions", &commands::backup_close_reading_sessions),
    storage_task("reading_session_accrue", &commands::reading_session_accrue),
    storage_task("reading_session_flush", &commands::reading_session_flush),
    storage_task("reading_session_position", &commands::reading_session_position),
    storage_task("reading_sessions_pending", &commands::reading_sessions_pending),
    storage_task("reading_time_genesis", &commands::reading_time_genesis),
    storage_task("reading_time_import", &commands::reading_time_import),
    storage_task("reading_time_load", &commands::reading_time_load),
    storage_task("reading_time_scope", &commands::reading_time_scope),
    storage_task("reading_time_snapshot", &commands::reading_time_snapshot),

    // Blobs and resource files
    storage_task("blob_read_chunk", &commands::blob_read_chunk),
    storage_task("blob_read_close", &commands::blob_read_close),
    storage_task("blob_read_open", &commands::blob_read_open),
    storage_task("blob_write_abort", &commands::blob_write_abort),
    storage_task("blob_write_chunk", &commands::blob_write_chunk),
    storage_task("blob_write_chunk_raw", &commands::blob_write_chunk_raw),
    storage_task("blob_write_commit", &commands::blob_write_commit),
    storage_task("blob_write_open", &commands::blob_write_open),
    storage_task("delete_blob", &commands::delete_blob),
    storage_task("get_blob", &commands::get_blob),
    storage_task("get_blob_info", &commands::get_blob_info),
    own_blocking_task("get_blob_range", &commands::get_blob_range),
    storage_task("put_blob", &commands::put_blob),
    storage_task("resource_append", &commands::resource_append),
    storage_task("resource_commit", &commands::resource_commit),
    storage_task("resource_commit_context", &commands::resource_commit_context),
    storage_task("resource_copy_image", &commands::resource_copy_image),
    storage_task("resource_create", &commands::resource_create),
    storage_task("resource_image_preview", &commands::resource_image_preview),
    storage_task("resource_list_directory", &commands::resource_list_directory),
    storage_task("resource_open_associated", &commands::resource_open_associated),
    storage_task("resource_open_book", &commands::resource_open_book),
    storage_task("resource_open_cover", &commands::resource_open_cover),
    storage_task("resource_open_directory", &commands::resource_open_directory),
    storage_task("resource_open_directory_file", &commands::resource_open_directory_file),
    storage_task("resource_open_file", &commands::resource_open_file),
    storage_task("resource_open_plugin_asset", &commands::resource_open_plugin_asset),
    storage_task("resource_read", &commands::resource_read),
    storage_task("resource_release", &commands::resource_release),
    storage_task("resource_release_directory", &commands::resource_release_directory),
    storage_task("resource_save", &commands::resource_save),
    storage_task("resource_store_plugin_asset", &commands::resource_store_plugin_asset),

    // Assistant: conversations, memories and context bundles
    storage_task("ai_chat_clear", &commands::ai_chat_clear),
    storage_task("ai_chat_list", &commands::ai_chat_list),
    storage_task("ai_chat_load", &commands::ai_chat_load),
    storage_task("ai_chat_load_all", &commands::ai_chat_load_all),
    storage_task("ai_chat_replace", &commands::ai_chat_replace),
    storage_task("book_context_snapshot", &commands::book_context_snapshot),
    storage_task("chapter_digests_list", &commands::chapter_digests_list),
    storage_task("context_bundle_history", &commands::context_bundle_history),
    storage_task("context_bundle_publish", &commands::context_bundle_publish),
    storage_task("context_bundle_read", &commands::context_bundle_read),
    storage_task("context_bundle_source_revision", &commands::context_bundle_source_revision),
    storage_task("conversation_insights_snapshot", &commands::conversation_insights_snapshot),
    storage_task("memories_list_all", &commands::memories_list_all),
    storage_task("memories_page", &commands::memories_page),
    storage_task("memories_snapshot", &commands::memories_snapshot),
    storage_task("memory_commit", &commands::memory_commit),
    storage_task("memory_create", &commands::memory_create),
    storage_task("memory_get", &commands::memory_get),
    storage_task("memory_inspect", &commands::memory_inspect),
    storage_task("memory_maintenance_commit", &commands::memory_maintenance_commit),
    storage_task("memory_put", &commands::memory_put),
    storage_task("profile_context", &commands::profile_context),

    // Assistant: identity, entities and profile
    storage_task("entity_commit", &commands::entity_commit),
    storage_task("entity_query", &commands::entity_query),
    storage_task("identity_consolidation_commit", &commands::identity_consolidation_commit),
    storage_task("identity_consolidation_snapshot", &commands::identity_consolidation_snapshot),
    storage_task("identity_work_append", &commands::identity_work_append),
    storage_task("identity_work_compact", &commands::identity_work_compact),
    storage_task("identity_work_read", &commands::identity_work_read),
    storage_task("onboarding_commit", &commands::onboarding_commit),
    storage_task("profile_commit", &commands::profile_commit),
    storage_task("profile_initialize", &commands::profile_initialize),
    storage_task("profile_inspect", &commands::profile_inspect),
    storage_task("profile_restore", &commands::profile_restore),

    // Plugins
    storage_task("plugin_asset_delete", &commands::plugin_asset_delete),
    storage_task("plugin_asset_get", &commands::plugin_asset_get),
    storage_task("plugin_asset_list", &commands::plugin_asset_list),
    storage_task("plugin_asset_policy", &commands::plugin_asset_policy),
    storage_task("plugins_recovery_status", &commands::plugins_recovery_status),
    storage_task("plugins_update_accept", &commands::plugins_update_accept),
    storage_task("plugins_update_begin", &commands::plugins_update_begin),
    storage_task("plugins_update_finish", &commands::plugins_update_finish),
    storage_task("plugins_update_get", &commands::plugins_update_get),
    storage_task("plugins_update_rollback", &commands::plugins_update_rollback),

    // Plugin data and agent jobs
    storage_task("capability_changes_open", &commands::capability_changes_open),
    storage_task("capability_changes_read", &commands::capability_changes_read),
    storage_task("durable_agent_job_owners", &commands::durable_agent_job_owners),
    storage_task("durable_job_checkpoint", &commands::durable_job_checkpoint),
    storage_task("durable_job_create", &commands::durable_job_create),
    storage_task("durable_job_get", &commands::durable_job_get),
    storage_task("durable_job_list", &commands::durable_job_list),
    storage_task("plugin_data_restore", &commands::plugin_data_restore),
    storage_task("plugin_data_snapshot", &commands::plugin_data_snapshot),
    storage_task("plugin_docs_apply", &commands::plugin_docs_apply),
    storage_task("plugin_docs_clear", &commands::plugin_docs_clear),
    storage_task("plugin_docs_delete", &commands::plugin_docs_delete),
    storage_task("plugin_docs_get", &commands::plugin_docs_get),
    storage_task("plugin_docs_list", &commands::plugin_docs_list),
    storage_task("plugin_docs_page", &commands::plugin_docs_page),
    storage_task("plugin_docs_put", &commands::plugin_docs_put),
    storage_task("plugin_docs_restore", &commands::plugin_docs_restore),
    storage_task("plugin_docs_snapshot", &commands::plugin_docs_snapshot),
    storage_task("plugin_storage_usage", &commands::plugin_storage_usage),
    storage_task("vocabulary_migrate_to_plugin_documents", &commands::vocabulary_migrate_to_plugin_documents),

    // Sync
    storage_task("checkpoint_list", &commands::checkpoint_list),
    own_blocking_task("checkpoint_maintain", &commands::checkpoint_maintain),
    storage_task("checkpoint_mark_published", &commands::checkpoint_mark_published),
    own_blocking_task("checkpoint_prepare_publish", &commands::checkpoint_prepare_publish),
    own_blocking_task("checkpoint_restore_bootstrap", &commands::checkpoint_restore_bootstrap),
    storage_task("sync_adopt_account", &commands::sync_adopt_account),
    storage_task("sync_assume_blobs_missing", &commands::sync_assume_blobs_missing),
    storage_task("sync_assume_events_missing", &commands::sync_assume_events_missing),
    own_blocking_task("sync_backfill_events", &commands::sync_backfill_events),
    own_blocking_task("sync_backfill_settle", &commands::sync_backfill_settle),
    storage_task("sync_backfill_status", &commands::sync_backfill_status),
    storage_task("sync_book_backlog", &commands::sync_book_backlog),
    storage_task("sync_cursor_get", &commands::sync_cursor_get),
    storage_task("sync_cursor_set", &commands::sync_cursor_set),
    storage_task("sync_mark_blobs_failed", &commands::sync_mark_blobs_failed),
    storage_task("sync_mark_blobs_pushed", &commands::sync_mark_blobs_pushed),
    storage_task("sync_mark_blobs_rejected", &commands::sync_mark_blobs_rejected),
    storage_task("sync_mark_events_failed", &commands::sync_mark_events_failed),
    storage_task("sync_mark_events_pushed", &commands::sync_mark_events_pushed),
    storage_task("sync_outbox_blobs", &commands::sync_outbox_blobs),
    storage_task("sync_outbox_counts", &commands::sync_outbox_counts),
    storage_task("sync_outbox_events", &commands::sync_outbox_events),
    storage_task("sync_profile_get", &commands::sync_profile_get),
    storage_task("sync_profile_set", &commands::sync_profile_set),
    storage_task("sync_profile_touch", &commands::sync_profile_touch),
    storage_task("sync_quota_rejected_blobs", &commands::sync_quota_rejected_blobs),
    storage_task("sync_requeue_blobs", &commands::sync_requeue_blobs),
    storage_task("sync_resolve_blobs", &commands::sync_resolve_blobs),
    storage_task("sync_resolve_events", &commands::sync_resolve_events),
    storage_task("sync_unverified_blobs", &commands::sync_unverified_blobs),
    storage_task("sync_unverified_events", &commands::sync_unverified_events),

    // Local API and secrets
    local_api_task("local_api_attach", &commands::local_api_attach),
    local_api_task("local_api_complete", &commands::local_api_complete),
    local_api_task("local_api_rotate_token", &commands::local_api_rotate_token),
    local_api_task("local_api_set_enabled", &commands::local_api_set_enabled),
    local_api_task("local_api_status", &commands::local_api_status),
    local_api_task("local_api_token", &commands::local_api_token),
    storage_task("restored_credentials_enqueue_current", &commands::restored_credentials_enqueue_current),
    storage_task("restored_credentials_pending", &commands::restored_credentials_pending),
    storage_task("restored_credentials_publish", &commands::restored_credentials_publish),
    own_blocking_task("secret_delete", &commands::secret_delete),
    own_blocking_task("secret_get", &commands::secret_get),
    own_blocking_task("secret_keys", &commands::secret_keys),
    own_blocking_task("secret_set", &commands::secret_set),

    // Restore and backup
    // The steps that work on the staging directory, its side databases and the task registry only, and
    // the cancels, run beside the storage queue: a cancel never waits behind the step it cancels.
    storage_task_beside("backup_export_cancel", &commands::backup_export_cancel),
    storage_task("backup_export_capture", &commands::backup_export_capture),
    storage_task("backup_export_sources", &commands::backup_export_sources),
    storage_task_beside("backup_export_write", &commands::backup_export_write),
    storage_task("backup_import_apply", &commands::backup_import_apply),
    storage_task_beside("backup_import_cancel", &commands::backup_import_cancel),
    storage_task_beside("backup_import_check_rows", &commands::backup_import_check_rows),
    storage_task_beside("backup_import_choose_rows", &commands::backup_import_choose_rows),
    storage_task_beside("backup_import_open", &commands::backup_import_open),
    storage_task("backup_import_plan", &commands::backup_import_plan),
    storage_task_beside("backup_import_review", &commands::backup_import_review),
    storage_task("backup_import_stage_program", &commands::backup_import_stage_program),
    storage_task_beside("backup_import_stage_storage", &commands::backup_import_stage_storage),
    own_blocking_text_task("write_export_file", &commands::write_export_file),
};

// Taken from the array, whose size is deduced from its rows, so the index and the loops below
// follow when a row is added. The literal counts in the assertions do not follow and have to be
// changed by hand.
constexpr std::size_t kCommandCount = kCommands.size();
// Adding, dropping or re-classing a row stops the build until the matching numbers are changed
// too. The kinds add up to the whole: 22 inline, 197 storage, 16 own blocking, 5 own blocking text
// and 10 other make 250.
static_assert(kCommandCount == 250);
static_assert(std::ranges::count(kCommands, commands::CommandMode::Inline, &commands::CommandSpec::mode) == 22);
static_assert(std::ranges::count(kCommands, commands::FailureStyle::StorageExecutor, &commands::CommandSpec::style) == 197);
// Of the 197 storage rows, 8 backup rows are built with storage_task_beside, which leaves 197 - 8
// = 189 that wait their turn. Switching a row between the two helpers changes this number and none
// of the others, so this assertion is the one that catches a command losing its order in the
// queue.
static_assert(std::ranges::count_if(kCommands, &commands::CommandSpec::takes_storage_place) == 189);
static_assert(std::ranges::count(kCommands, commands::FailureStyle::OwnBlocking, &commands::CommandSpec::style) == 16);
static_assert(std::ranges::count(kCommands, commands::FailureStyle::OwnBlockingText, &commands::CommandSpec::style) == 5);
static_assert(std::ranges::count(kCommands, commands::FailureStyle::Other, &commands::CommandSpec::style) == 10);

// Row indexes ordered by name, so a lookup is a binary search over string_views: no allocation, no lock.
constexpr auto kByName = [] {
  std::array<std::uint16_t, kCommandCount> order{};
  for (std::size_t i = 0; i < kCommandCount; ++i) order[i] = static_cast<std::uint16_t>(i);
  // Only the indexes move; the rows keep their grouped order. For instance, kByName[0] is the
  // index of "ai_chat_clear", although row 0 is "app_exit_confirm", while "write_export_file"
  // comes last in both orders, so kByName[249] is 249. The order used here must stay the one
  // find_command searches by, or its binary search would miss rows.
  std::ranges::sort(order, [](std::uint16_t a, std::uint16_t b) { return kCommands[a].name < kCommands[b].name; });
  return order;
}();

// Walks the sorted index, where equal names would be neighbours, so comparing an entry with the
// one before it is enough to find a duplicate. The loop starts at 1 because it looks back one
// entry.
constexpr bool names_distinct() {
  for (std::size_t i = 1; i < kCommandCount; ++i) {
    if (kCommands[kByName[i - 1]].name == kCommands[kByName[i]].name) return false;
  }
  return true;
}
// A lookup by name returns a single row, so a second row of the same name could not be reached; a
// duplicate stops the build here.
static_assert(names_distinct());

// An exception_ptr gives no access to the object it holds, so the exception is thrown again to
// sort it by type. The pointer must not be null, which std::rethrow_exception does not allow;
// run_handler meets this by calling from inside a catch block. The result is a phrase without the
// command's name, which is added where the reply is built.
std::string fault_text(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return fmt::format("panicked with message \"{}\"", exception_text(e));
  } catch (...) {
    // C++ lets any copyable object be thrown, an int for example, and such an object has no
    // message to quote.
    return "panicked with a non-standard exception";
  }
}

// Runs a handler and turns its outcome into the reply. A CommandError or TextRejection is the command's
// own failure; anything else escaping is a fault, answered the way the row's failure style says.
shell::Reply run_handler(commands::CommandCall& call) {
  // Handlers may report failure by throwing, and their exceptions become return values here, so
  // the code holding the responder has a reply to send either way. The specific catches have to
  // stay ahead of the catch-all, or a command's own failure would be answered as a fault.
  try {
    return call.row.handler(call);
  } catch (const CommandError& err) {
    return err;
  } catch (const shell::TextRejection& rejection) {
    return shell::RejectText{rejection.text};
  } catch (const json::InvalidArgs& invalid) {
    // Arguments the handler could not accept are answered like a TextRejection: plain text,
    // without the fault wording and without a log entry here.
    return shell::RejectText{invalid.text()};
  } catch (...) {
    const std::string failure = fault_text(std::current_exception());
    // The style alone picks the reply; the mode is not looked at. There is no default label, so a
    // compiler that warns about unhandled enumerators can point here when a style is added.
    switch (call.row.style) {
      case commands::FailureStyle::StorageExecutor:
        return db::detail::storage_task_failure(call.row.name, failure);
      case commands::FailureStyle::OwnBlockingText:
        // If exception_text gives "disk full" for a fault in write_export_file, the text reads:
        // write_export_file task failed: panicked with message "disk full".
        return shell::RejectText{fmt::format("{} task failed: {}", call.row.name, failure)};
      case commands::FailureStyle::OwnBlocking:
      case commands::FailureStyle::Other:
        return db::detail::own_task_failure(call.row.name, failure);
      case commands::FailureStyle::Inline:
        break;
    }
    // The task styles have returned by now, so it is the faults of inline rows that are logged
    // here. The same text goes into the log and the reply, which lets the two be matched.
    log::error(kShellTarget, "{} command failed: {}", call.row.name, failure);
    return internal_error(fmt::format("{} command failed: {}", call.row.name, failure));
  }
}

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole run. Rows come in
// table order, grouped by subject; the order by name exists only in kByName.
std::span<const commands::CommandSpec> command_table() { return kCommands; }

// Returns null for an unknown name, otherwise a pointer into the constant table, which callers may
// keep but do not own. The match is exact, including case.
const commands::CommandSpec* find_command(std::string_view name) {
  // The searched entries are indexes, and the projection turns an index into its row's name for
  // the comparison. lower_bound gives the first entry whose name is not less than the wanted one,
  // which is not yet a match.
  auto it = std::ranges::lower_bound(kByName, name, std::less<>{},
                                     [](std::uint16_t i) { return kCommands[i].name; });
  // Both tests are needed, in this order. "zoom" sorts after the last name, so the search returns
  // the end iterator, which must not be dereferenced. "get_kv2" lands on the next greater name,
  // "identity_consolidation_commit", and the comparison rejects it.
  if (it == kByName.end() || kCommands[*it].name != name) return nullptr;
  return &kCommands[*it];
}

// False means that no row has this name; the request is then untouched and still the caller's.
// True means that the request was taken over and its responder moved away, whether the command
// succeeded, failed or has yet to run, so the caller must not try to answer it again.
bool dispatch_ipc_command(shell::App& app, shell::InvokeRequest& request) {
  const commands::CommandSpec* row = find_command(request.cmd);
  if (row == nullptr) return false;

  // Has to come before both ways of running a command, because run_handler calls the pointer
  // without testing it.
  if (row->handler == nullptr) {
    shell::Responder responder = std::move(request.responder);
    responder.respond(commands::not_available_error(row->name));
    return true;
  }

  if (row->mode == commands::CommandMode::Inline) {
    // The reply is sent from here with run_handler's result, so the responder is taken out first
    // and the handler works on a request that no longer holds it.
    shell::Responder responder = std::move(request.responder);
    commands::CommandCall call{app, request, *row};
    responder.respond(run_handler(call));
    return true;
  }

  // The task owns the call and a counted handle of the application, since it outlives this frame. A
  // storage command takes its place in the storage queue now, while calls still come in one by one: its
  // body then runs after those of every storage command that arrived before it.
  auto owned = std::make_shared<shell::InvokeRequest>(std::move(request));
  // Reserving inside the task would be too late, since tasks may start in a different order from
  // the one they were spawned in. Take set_kv followed by get_kv: even if get_kv's task starts
  // first, its place was reserved second, so it reads after the write. A row that takes no turn
  // gets a default-made Place.
  auto place = std::make_shared<SerialQueue::Place>(
      row->takes_storage_place() ? app.storage_queue().reserve() : SerialQueue::Place{});
  // The task captures a handle and the shared request because the parameters belong to the
  // caller's frame. The plain row pointer can be kept, since the table is static. The lambda is
  // not mutable, which makes its captures const; the shared pointers still let it move out the
  // responder and the place they lead to.
  auto task = [handle = app.handle(), owned, place, row] {
    // Taken out only once the task runs. Until then the responder stays in the shared request,
    // where the cancelled callback below expects to find it.
    shell::Responder responder = std::move(owned->responder);
    // Moving the place into the call gives the handler the turn reserved on arrival. It also makes
    // the task good for a single run: a second one would find the responder and the place already
    // moved away.
    commands::CommandCall call{*handle, *owned, *row, std::move(*place)};
    responder.respond(run_handler(call));
  };
  // Two cases give null and fall through to the routes below: a row without a line function, and a
  // line function that finds no managed LocalApi. In the second case the command still runs,
  // through app.spawn, because its style is Other.
  if (BlockingPool* line = row->line != nullptr ? row->line(app) : nullptr) {
    // The task is moved away here and also in the branches at the end, so this branch has to
    // return before reaching them.
    BlockingPool::Job job = shell::command_task_job(std::move(task));
    // Answers the request when the job is cancelled instead of run. The callback shares ownership
    // of the request, so the responder is still there even if the task object has been destroyed.
    job.cancelled = [owned, row](std::uint64_t id) {
      owned->responder.respond(db::detail::own_task_failure(row->name, db::detail::cancel_description(id)));
    };
    line->submit(std::move(job));
    return true;
  }
  // A storage row beside the queue (a backup task's cancel) must be answered while the step it cancels
  // holds the queue, and every task-runtime thread may be waiting behind that step with a queued call:
  // its task runs on the blocking pool, where its body runs at once.
  if (row->style == commands::FailureStyle::StorageExecutor && row->place == commands::StoragePlace::Beside) {
    app.spawn_blocking(std::move(task));
  } else {
    // The route for the rest: queued storage rows such as get_kv, whose turn is already reserved,
    // and rows outside the storage executor, such as secret_get and desktop_update_check. The
    // order in which these tasks start does not decide the order of the storage bodies; their
    // places do.
    app.spawn(std::move(task));
  }
  return true;
}

}  // namespace qm::app
