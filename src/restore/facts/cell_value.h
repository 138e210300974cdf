// Cells and row patches: rows of arbitrary tables carried as JSON without loss. A `Cell` is one SQLite
// value whose content is kept as text (decimal integers, the 16 hex digits of a double's bits, Base64
// bytes), so 64-bit integers, every bit of a real and text that is not valid UTF-8 come back exactly;
// a `RowPatch` is one row of one table. The full-backup restore writes them into its chunk events and
// the projector turns them back into values.
//
// Pure value code, safe on any thread. Decoding a cell's content fails with "backup/invalid-archive";
// structural JSON problems fail with the JSON reader's error ("internal").
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_error.h"
#include "core/sqlite.h"

namespace qm::restore {

enum class CellType { Null, Integer, Real, Text, Blob };

struct Cell {
  CellType type = CellType::Null;
  // The encoded content; empty (and not written) for Null.
  std::string value;

  friend bool operator==(const Cell&, const Cell&) = default;
};

struct RowPatch {
  std::string table;
  std::vector<std::string> columns;
  std::vector<Cell> values;  // one per column, in the order of `columns`
  bool delete_row = false;   // JSON "delete": the patch removes the row

  friend bool operator==(const RowPatch&, const RowPatch&) = default;
};

// ---- cells and SQLite values ------------------------------------------------------------------------

// Encoding never fails. Text is encoded from its stored bytes, valid UTF-8 or not.
Cell cell_from_value(const sql::Value& value);
// One cell per column of the statement's current row, column 0 first.
std::vector<Cell> cells_of_row(const sql::Statement& row);
// Appends the JSON text of column `column` of the statement's current row as a cell, the very text
// row_patch_to_json_text writes for cell_from_value of that value, without building the cell: the writer
// of a long run of rows calls it per value.
void append_cell_json(std::string& out, const sql::Statement& row, int column);

// "backup/invalid-archive" / "Invalid full-backup restore fact" for content that does not decode.
CommandError invalid_restore_fact_error();
sql::Value cell_to_sql_value(const Cell& cell);
// The first cell that fails stops the list with its error.
std::vector<sql::Value> values_from_cells(std::span<const Cell> cells);

// ---- JSON -------------------------------------------------------------------------------------------
// A cell is {"type", "value"} ("value" left out for null), a patch {"table", "columns", "values",
// "delete"} in that order.

Cell cell_from_json(const nlohmann::json& json);
RowPatch row_patch_from_json(const nlohmann::json& json);

// Compact JSON text of a patch and its reader: the one place where these records meet JSON text.
std::string row_patch_to_json_text(const RowPatch& patch);
RowPatch row_patch_from_json_text(std::string_view text);

}  // namespace qm::restore