#include "db/sql_functions.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/ascii.h"
#include "core/unicode_case.h"
#include "core/utf8.h"
#include "core/system_error_text.h"
#include "db/annotation_index.h"
#include "db/domain_sql.h"
#include "json/decode_error.h"
#include "json/number_format.h"
#include "json/value.h"

namespace qm::db {
namespace {

// Deterministic, so SQLite may use the functions in indexes and fold equal calls; the value is part of
// the schema's contract (2049).
constexpr int kFunctionFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
static_assert(kFunctionFlags == 2049);

// A refused argument: its text becomes the function's error, and so the failing statement's message.
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

[[noreturn]] void refuse_storage_class(int index, int type) {
  throw ArgumentError(fmt::format("Invalid function parameter type {} at index {}", storage_class_name(type), index));
}

// The argument's text, which must be valid UTF-8. The view lives as long as the call.
std::string_view utf8_text(sqlite3_value* value, int index) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
  if (bytes == nullptr) throw std::bad_alloc();  // the only way a TEXT value has no bytes
  const std::string_view text(bytes, static_cast<std::size_t>(sqlite3_value_bytes(value)));
  if (const auto bad = first_invalid_utf8(text)) {
    throw ArgumentError(
        fmt::format("Conversion error from type Text at index: {}, invalid utf-8 sequence from index {}", index, *bad));
  }
  return text;
}

std::string_view text_argument(sqlite3_value** argv, int index) {
  const int type = sqlite3_value_type(argv[index]);
  if (type != SQLITE_TEXT) refuse_storage_class(index, type);
  return utf8_text(argv[index], index);
}

// One JSON document read by the strict reader; the reader's own message when the text is not one.
nlohmann::json parse_json(std::string_view text) {
  try {
    return json::parse_json(text);
  } catch (const json::DecodeError& e) {
    throw ArgumentError(e.text());
  }
}

nlohmann::json progress_argument(sqlite3_value** argv, int index) {
  const int type = sqlite3_value_type(argv[index]);
  if (type == SQLITE_NULL) return nullptr;
  if (type != SQLITE_TEXT) refuse_storage_class(index, type);
  return parse_json(utf8_text(argv[index], index));
}

// A body's failure (including one it did not expect) becomes the function's error, never a crash of the
// program: the statement that made the call fails with that text.
template <void (*Body)(sqlite3_context*, sqlite3_value**)>
void call_guarded(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  try {
    Body(ctx, argv);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, exception_text(e).c_str(), -1);
  } catch (...) {
    sqlite3_result_error(ctx, "unexpected failure inside an SQL function", -1);
  }
}

void progress_compare_body(sqlite3_context* ctx, sqlite3_value** argv) {
  const nlohmann::json a = progress_argument(argv, 0);
  const nlohmann::json b = progress_argument(argv, 1);
  sqlite3_result_int64(ctx, installed_domain_sql().compare_reading_progress(a, b));
}

void plugin_document_matches_body(sqlite3_context* ctx, sqlite3_value** argv) {
  const std::string_view document = text_argument(argv, 0);
  const std::string_view search = text_argument(argv, 1);
  sqlite3_result_int64(ctx, plugin_document_matches(parse_json(document), search) ? 1 : 0);
}

void fts_segment_body(sqlite3_context* ctx, sqlite3_value** argv) {
  const std::string segmented = installed_domain_sql().fts_segment_value(text_argument(argv, 0));
  sqlite3_result_text64(ctx, segmented.data(), segmented.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

// ---- plugin document matching -----------------------------------------------------------------------

namespace {

bool lower_contains(std::string_view text, std::string_view search) {
  return search.empty() || unicode_lower(text).find(search) != std::string::npos;
}

std::string scalar_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return json::format_double(value.get<double>());
    default: return "null";
  }
}

}  // namespace

bool plugin_document_matches(const nlohmann::json& value, std::string_view search) {
  // An explicit stack instead of recursion: a document of a few MiB can nest deeply enough to exhaust
  // the thread's stack. The result is an "any" over the tree, so the visiting order changes nothing.
  std::vector<const nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    const nlohmann::json& v = *pending.back();
    pending.pop_back();
    switch (v.type()) {
      case nlohmann::json::value_t::string:
        if (lower_contains(v.get_ref<const std::string&>(), search)) return true;
        break;
      case nlohmann::json::value_t::array:
        for (const auto& element : v) pending.push_back(&element);
        break;
      case nlohmann::json::value_t::object:
        for (const auto& [key, member] : v.items()) {
          if (lower_contains(key, search)) return true;
          pending.push_back(&member);
        }
        break;
      case nlohmann::json::value_t::binary:
      case nlohmann::json::value_t::discarded:
        break;  // never produced by parsing text
      default:
        if (scalar_text(v).find(search) != std::string::npos) return true;
        break;
    }
  }
  return false;
}

void register_sql_functions(sql::Connection& conn) {
  // The domains' bodies are checked once here, so a call never finds one missing.
  const DomainSql& domain = installed_domain_sql();
  (void)required_part(domain.compare_reading_progress, "compare_reading_progress (qm_progress_compare)");
  (void)required_part(domain.fts_segment_value, "fts_segment_value (qm_fts_segment)");
  struct Function {
    const char* name;
    int arguments;
    void (*body)(sqlite3_context*, int, sqlite3_value**);
  };
  static constexpr Function kFunctions[] = {
      {"qm_progress_compare", 2, &call_guarded<progress_compare_body>},
      {"qm_plugin_document_matches", 2, &call_guarded<plugin_document_matches_body>},
      {"qm_fts_segment", 1, &call_guarded<fts_segment_body>},
  };
  for (const Function& f : kFunctions) {
    const int rc = sqlite3_create_function_v2(conn.handle(), f.name, f.arguments, kFunctionFlags, nullptr, f.body,
                                              nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) conn.fail(rc);
  }
}

void rebuild_annotations_fts(sql::Connection& conn) {
  conn.exec("DELETE FROM annotations_fts");
  conn.exec(kFillAnnotationIndexSql);
}

}  // namespace qm::db