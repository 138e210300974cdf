// The application-defined SQL functions every engine connection carries, and the annotation index rebuild
// that depends on them.
//
// register_sql_functions puts qm_progress_compare, qm_plugin_document_matches and qm_fts_segment on a
// connection; the schema (the annotation index triggers) and the queries of several stores call them, so
// it must run on every connection the engine opens, main and side databases alike, before migrations.
// The bodies of qm_progress_compare and qm_fts_segment belong to the reading domain and reach the
// database through DomainSql (db/domain_sql.h). The functions are pure and hold no state; they run on
// the thread that steps the statement, under whatever lock guards that connection.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/sqlite.h"

namespace qm::db {

// Registers, in this order and each as UTF-8 and deterministic:
//   qm_progress_compare(a, b)              NULL or JSON text each; 1, 0 or -1 (compare_reading_progress)
//   qm_plugin_document_matches(doc, text)  JSON text and search text; 1 or 0 (plugin_document_matches)
//   qm_fts_segment(text)                   text; the index form of it (fts_segment_value)
// Before anything is registered, "internal" "the database needs <body> (<function>), which is not
// installed" when DomainSql lacks one of the two domain bodies.
// An argument of a refused storage class fails the call with "Invalid function parameter type <class> at
// index <i>"; text that is not UTF-8 with "Conversion error from type Text at index: <i>, invalid utf-8
// sequence from index <byte>"; text that is not JSON with the parser's message. The calling statement
// then fails ("db/error"). A failed registration throws the mapped database error.
void register_sql_functions(sql::Connection& conn);

// Whether a plugin document holds the search text: a string (lower-cased) or an object key (lower-cased)
// that contains it, or a null, boolean or number whose compact JSON text contains it. The search text is
// compared as given; the document pager lower-cases it before binding.
bool plugin_document_matches(const nlohmann::json& value, std::string_view search);

// Empties annotations_fts and refills it from annotations with kFillAnnotationIndexSql (rowids kept,
// text segmented; db/annotation_index.h). Needs the SQL functions on `conn`. Throws the mapped database
// error; the batch is not retried.
void rebuild_annotations_fts(sql::Connection& conn);

}  // namespace qm::db