// Virtual books: books of the library that have no book file, because a plugin's content provider
// supplies their content on demand from a key. A virtual book is two things that change together: a
// `books` row of format "virtual", made by its "book.imported" and "book.coverExtracted" events, and its
// entry in the virtual book registry, the JSON object from book id to `VirtualBinding` that the web
// application owns and that is stored verbatim in app_kv under kVirtualBooksKey.
//
// The web application sends the registry text it read (the expected text) and the text it wants stored
// (the replacement). The store functions check that the replacement is exactly the expected registry
// with the named books added or removed, then, inside "BEGIN IMMEDIATE", that the stored text is still
// the expected one byte for byte and that `books` agrees, and record the events and the replacement in
// that one transaction: a caller that worked from an old copy is refused and reads again.
//
// The store functions take the connection of a caller that holds the `Db` lock for the whole call; they
// throw CommandError and leave nothing changed behind a failure. The decoders are pure.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "events/event_log.h"
#include "events/event_row.h"
#include "json/decode_error.h"
#include "json/reader.h"
#include "library/library_queries.h"

namespace qm::library {

using library::VirtualBinding;

// The parsed registry: book id to binding, ordered by the book id's bytes. Two registries are equal when
// they hold the same ids with equal bindings, whatever the spacing or member order of their texts.
using VirtualBookRegistry = std::map<std::string, VirtualBinding>;

// ---- decoding --------------------------------------------------------------------------------------------
// One registry value at the reader's position: an object whose members map book ids to bindings in
// object or array form. A book id given twice keeps its last binding. The caller applies the whole-input
// rule.
VirtualBookRegistry virtual_book_registry_from_json_str(json::Reader& reader);
// A whole registry text: the value, then only blanks, tabs, line feeds and carriage returns. The
// decoding failure is handed back with its text.
std::expected<VirtualBookRegistry, json::DecodeError> decode_virtual_book_registry(std::string_view text);

// Whether a registry entry keeps the member rules: a non-empty book id; a pluginId of 1 to 64 bytes of
// "a"-"z", "0"-"9" and "-", not beginning with "-"; a providerId not blank (Unicode White_Space) and at
// most 1,024 bytes; a key of 1 to 32,768 bytes.
bool is_valid_virtual_book_entry(std::string_view book_id, const VirtualBinding& binding);

// No text gives an empty registry. A text that does not decode fails "db/error" "Virtual book registry
// is invalid"; an entry that breaks a member rule (the first in book id order) fails "db/error" "Virtual
// book registry has invalid bindings".
VirtualBookRegistry parse_virtual_book_registry(std::optional<std::string_view> text);

// ---- the stored row ----------------------------------------------------------------------------------------
// The stored registry text, or none when there is no row (which differs from a row holding "{}").
std::optional<std::string> read_virtual_book_registry(sql::Connection& conn);
// Stores the text as it is and sets updated_at to now.
void write_virtual_book_registry(sql::Connection& conn, std::string_view text);

// ---- the store functions -------------------------------------------------------------------------------------
// Creates the virtual book `book_id` bound to `binding` from exactly its two events and stores the
// replacement text. Refusals: "plugin/invalid-argument" "Invalid virtual book binding commit" (not two
// events, a book id outside 1 to 256 bytes, an event of the wrong shape, a replacement that is not the
// expected registry plus the new entry); "library/content-unavailable" "Virtual book registry changed;
// reload before retrying" (the id or the binding already registered, the stored text not the expected
// one, the id used before by a book or an event, the events not both new or no virtual book made); the
// registry decoding failures of parse_virtual_book_registry. Answers {appended 2, applied}.
events::CommitReport create_virtual_book(sql::Connection& conn, std::span<const events::EventRow> events,
                                         std::string_view book_id, const VirtualBinding& binding,
                                         const std::optional<std::string>& expected_registry,
                                         std::string_view replacement_registry);

// Drops the named entries: the replacement must be the expected registry without them (each named once
// and present), the stored text must be the expected one, and none of the books may still exist as a
// virtual book. Refuses with the codes and messages of create_virtual_book.
void prune_virtual_books(sql::Connection& conn, std::span<const std::string> book_ids,
                         const std::optional<std::string>& expected_registry, std::string_view replacement_registry);

}  // namespace qm::library
