// The annotation full-text index of a database, taken whole for comparison: the index table's rows, its
// content and document-size tables byte for byte, the averages record, every indexed term occurrence
// (through an fts5vocab table in the temp schema), the ranking of a few searches with their scores, and
// FTS5's own integrity check. Segment layout is left out: it records the order of the writes, not what
// the index holds. And the index the stored triggers give for a database's annotation rows, each
// inserted with its rowid by a statement of its own into a fresh database (the way rows reached it one by
// one).
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "db/database.h"
#include "support/test_support.h"

namespace qm::testing_support {

struct AnnotationIndexPicture {
  std::vector<std::string> annotations;  // rowid and every column of annotations
  std::vector<std::string> index_rows;   // rowid and every column of annotations_fts
  std::vector<std::string> content;      // annotations_fts_content
  std::vector<std::string> docsize;      // annotations_fts_docsize
  std::vector<std::string> averages;     // the averages record of annotations_fts_data
  std::vector<std::string> terms;        // term, rowid, column, offset of every token
  std::vector<std::string> searches;     // rowid and bm25 score of the hits of each search, best first
  friend bool operator==(const AnnotationIndexPicture&, const AnnotationIndexPicture&) = default;
};

inline void PrintTo(const AnnotationIndexPicture& p, std::ostream* os) {
  const auto part = [os](const char* name, const std::vector<std::string>& lines) {
    *os << "\n  " << name << ":";
    for (const std::string& line : lines) *os << "\n    " << line;
  };
  part("annotations", p.annotations);
  part("index rows", p.index_rows);
  part("content", p.content);
  part("docsize", p.docsize);
  part("averages", p.averages);
  part("terms", p.terms);
  part("searches", p.searches);
}

// Every row of `sql`, each as its values' SQL literals joined by "|".
inline std::vector<std::string> quoted_rows(sql::Connection& conn, const std::string& sql) {
  sql::Statement st = conn.prepare(sql);
  sql::Statement quote = conn.prepare("SELECT quote(?1)");
  std::vector<std::string> out;
  while (st.step()) {
    std::string row;
    for (int i = 0; i < st.column_count(); ++i) {
      if (i > 0) row += '|';
      quote.reset();
      sqlite3_bind_value(quote.handle(), 1, sqlite3_column_value(st.handle(), i));
      quote.step();
      row += quote.column_text(0);
    }
    out.push_back(std::move(row));
  }
  return out;
}

inline AnnotationIndexPicture annotation_index_picture(sql::Connection& conn) {
  conn.exec("INSERT INTO annotations_fts(annotations_fts, rank) VALUES ('integrity-check', 1)");
  conn.exec(
      "CREATE VIRTUAL TABLE IF NOT EXISTS temp.annotation_terms USING fts5vocab(main, annotations_fts, instance)");
  AnnotationIndexPicture p;
  p.annotations = quoted_rows(conn, "SELECT rowid, * FROM annotations ORDER BY rowid");
  p.index_rows = quoted_rows(conn, "SELECT rowid, * FROM annotations_fts ORDER BY rowid");
  p.content = quoted_rows(conn, "SELECT * FROM annotations_fts_content ORDER BY id");
  p.docsize = quoted_rows(conn, "SELECT * FROM annotations_fts_docsize ORDER BY id");
  p.averages = quoted_rows(conn, "SELECT block FROM annotations_fts_data WHERE id = 1");
  p.terms =
      quoted_rows(conn, "SELECT term, doc, col, offset FROM temp.annotation_terms ORDER BY term, doc, col, offset");
  for (const char* match : {"\"river\"*", "\"le\"*", "\"世界 界和\"", "\"本\"*", "\"note\"* \"garden\"*"}) {
    p.searches.push_back(match);
    for (std::string hit : quoted_rows(conn, std::string("SELECT rowid, bm25(annotations_fts) FROM annotations_fts "
                                                         "WHERE annotations_fts MATCH '") +
                                                 match + "' ORDER BY bm25(annotations_fts), rowid"))
      p.searches.push_back(std::move(hit));
  }
  conn.exec("DROP TABLE temp.annotation_terms");
  return p;
}

// The picture through a connection of its own to the database file, so that its statements (the
// fts5vocab table it creates among them) leave the library's connection as it was.
inline AnnotationIndexPicture annotation_index_picture(const std::filesystem::path& database) {
  sql::Connection own = sql::Connection::open(database.string(), SQLITE_OPEN_READWRITE);
  return annotation_index_picture(own);
}

// The picture of the index that the triggers leave for the annotation rows of `conn`, fed to them one
// row at a time inside one transaction of a fresh database in `scratch`.
inline AnnotationIndexPicture index_as_triggers_leave_it(sql::Connection& conn, const std::filesystem::path& scratch) {
  db::OpenedDatabase fresh = db::open_database(scratch);
  sql::Connection& ref = fresh.connection;
  ref.exec("BEGIN");
  sql::Statement rows = conn.prepare("SELECT rowid, * FROM annotations ORDER BY rowid");
  while (rows.step()) {
    std::string sql = "INSERT INTO annotations (rowid";
    std::string values = "?1";
    for (int i = 1; i < rows.column_count(); ++i) {
      sql += ", \"" + std::string(rows.column_name(i)) + "\"";
      values += ",?" + std::to_string(i + 1);
    }
    sql::Statement insert = ref.prepare(sql + ") VALUES (" + values + ")");
    for (int i = 0; i < rows.column_count(); ++i)
      sqlite3_bind_value(insert.handle(), i + 1, sqlite3_column_value(rows.handle(), i));
    insert.run();
  }
  ref.exec("COMMIT");
  return annotation_index_picture(ref);
}

}  // namespace qm::testing_support
