/*
 * Builds the events of a restore by hand, puts them through the event log and checks which rows
 * the projection writes or which error it gives. Row patch lines are joined into one text, cut
 * into Base64 chunk events and closed by a manifest event that holds the chunk count and the
 * SHA-256 of the text. A test first fills FactRun's event list, in clock order, and then calls
 * apply, which stores and projects the list in one transaction. Rows must be looked at in the
 * inspect callback, because the rollback removes them. The last tests call the decoders directly.
 */
#include "restore/facts/fact_chunks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/sha256.h"
#include "core/uuid.h"
#include "events/event_log.h"
#include "events/projector.h"
#include "json/decode_error.h"
#include "support/event_test_support.h"

namespace qm::restore {
namespace {

using events::EventRow;
using events::testing::error_of;
using events::testing::EventDatabase;
using Json = nlohmann::json;

// Whatever is wrong with a chunk, a manifest or a line, the projector answers with this one error,
// so the refusal tests tell their cases apart by input and not by message.
const CommandError kInvalidFact("backup/invalid-archive", "Invalid full-backup restore fact");

// The Base64 alphabet has no quote or backslash, so the encoded text can be pasted into JSON
// without escaping.
std::string text_cell(std::string_view text) { return R"({"type":"text","value":")" + base64_encode(as_bytes(text)) + "\"}"; }

// One collections row as a fact line.
std::string collection_line(std::string_view id, std::string_view name = "Shelf") {
  // The closing line feed belongs to the line: a patch is written once its line feed has arrived,
  // and a text that ends without one is refused.
  return R"({"table":"collections","columns":["id","name","created_at"],"values":[)" + text_cell(id) + "," +
         text_cell(name) + "," + text_cell("2024-01-01T00:00:00.000Z") + R"(],"delete":false})" + "\n";
}

// The events of one restore fact, built by hand: chunks of given data texts, then the manifest. Every
// event is stored and applied as the log does it, inside one transaction that the fixture rolls back.
struct FactRun : EventDatabase {
  // Serves both as the aggregate id of the events and as restoreId in their payloads; the two must
  // name the same restore.
  std::string restore_id = new_uuid_v4();
  // The time and device in the clock are fixed, so this counter alone orders the events. It is
  // raised before use, which gives the first event 1.
  std::int64_t counter = 0;
  std::vector<EventRow> events;

  // The clock position is taken when the event is made, so the order of calls decides the order of
  // the events. Tests that build an event by hand must create it at the point where it belongs.
  EventRow stamped(std::string type, Json payload) {
    EventRow e;
    e.id = new_uuid_v4();
    e.type = std::move(type);
    e.hlc = {1000, ++counter, "dev"};
    e.schema_version = 1;
    e.aggregate_type = "backup";
    e.aggregate_id = restore_id;
    e.payload = std::move(payload);
    return e;
  }
  // Takes the data text as it stands and does not encode it, so a test can pass broken Base64.
  EventRow chunk_data(std::string data, std::uint64_t index) {
    return stamped("backup.restoreChunk", {{"data", std::move(data)}, {"index", index}, {"restoreId", restore_id}});
  }
  // The text cut into the given pieces, each a chunk in order, then the manifest over the whole text.
  void run_of(const std::vector<std::string>& pieces, std::optional<std::uint64_t> chunks = std::nullopt,
              std::optional<std::string> sha = std::nullopt) {
    // Collects the plain text, because the digest covers the decoded bytes and not their Base64
    // form.
    std::string whole;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // Each piece is encoded on its own with its own padding, so a chunk can be decoded without
      // its neighbours, wherever the cut falls within a line.
      events.push_back(chunk_data(base64_encode(as_bytes(pieces[i])), i));
      whole += pieces[i];
    }
    // Without overrides the manifest fits the pieces. Passing a count or digest makes it disagree
    // with them: two pieces under a count of 3 stand for a lost chunk.
    events.push_back(manifest(chunks.value_or(pieces.size()), sha.value_or(sha256_hex(whole))));
  }
  EventRow manifest(std::uint64_t chunks, std::string sha) {
    return stamped("backup.restored", {{"chunks", chunks}, {"format", 1}, {"restoreId", restore_id}, {"sha256", sha}});
  }

  // Stores and applies the events in order; answers the first error (kNoError when all applied) and
  // leaves the transaction open for `inspect`, then rolls it back.
  CommandError apply(const std::function<void()>& inspect = [] {}) {
    // The transaction is opened here and not by the log call, so that inspect can still see the
    // writes after a failure.
    conn.exec("BEGIN IMMEDIATE");
    // error_of turns a thrown error into a value, so control reaches inspect and the rollback even
    // when the events are refused.
    const CommandError err = error_of([&] { events::append_and_apply_events(conn, events); });
    inspect();
    conn.exec("ROLLBACK");
    return err;
  }
  std::int64_t collections() { return count("SELECT COUNT(*) FROM collections"); }
};

TEST(RestoreChunks, LinesAcrossChunksAreWrittenOnceWhenTheirLineFeedArrives) {
  FactRun f;
  const std::string first = collection_line("c1");
  // The pieces join up to exactly both lines: 10 bytes of the second line go with the first chunk,
  // the next 40 fill the second chunk, and the rest with the line feed makes the third.
  const std::string second = collection_line("c2", "Long");
  // The second line starts in the first chunk and ends in the third.
  f.run_of({first + second.substr(0, 10), second.substr(10, 40), second.substr(50)});
  // Temporary triggers log each insert or update on the table as a row in writes. Counting rows in
  // collections would not be enough, since writing the same line twice leaves one row. Two lines
  // must give 2 writes over three chunks and the manifest.
  f.conn.exec(
      "CREATE TEMP TABLE writes(n); CREATE TEMP TRIGGER wi AFTER INSERT ON main.collections BEGIN INSERT INTO writes "
      "VALUES (1); END; CREATE TEMP TRIGGER wu AFTER UPDATE ON main.collections BEGIN INSERT INTO writes VALUES (1); "
      "END");
  EXPECT_EQ(f.apply([&] {
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM temp.writes"), 2);
    EXPECT_EQ(f.text("SELECT name FROM collections WHERE id='c2'"), "Long");
  }),
            testing_support::kNoError);
}

// Each case fills a new FactRun, and its check runs before the rollback. An accepted fact must
// both leave no error and show the expected rows.
TEST(RestoreChunks, AcceptedFacts) {
  struct Case {
    const char* rule;
    std::function<void(FactRun&)> build;
    std::function<void(FactRun&)> check;
  } cases[] = {
      {"no chunks under chunks 0 and the empty digest",
       [](FactRun& f) { f.events.push_back(f.manifest(0, sha256_hex(""))); }, [](FactRun& f) { EXPECT_EQ(f.collections(), 0); }},
      {"a chunk of exactly 16,384 bytes",
       [](FactRun& f) {
         // Blanks before the closing brace are plain JSON whitespace, so the patch keeps its
         // meaning while the line, line feed included, grows to exactly 16384 bytes.
         std::string line = collection_line("c1");
         line.insert(line.find("}\n"), std::string(16384 - line.size(), ' '));
         f.run_of({line});
       },
       [](FactRun& f) { EXPECT_EQ(f.collections(), 1); }},
      {"a real with a plus sign and the infinities",
       [](FactRun& f) {
         auto memory = [](std::string_view id, std::string_view importance) {
           return R"({"table":"memories","columns":["id","scope","kind","content","importance","evidence_count","created_at","updated_at"],"values":[)" +
                  text_cell(id) + "," + text_cell("global") + "," + text_cell("fact") + "," + text_cell("c") +
                  R"(,{"type":"real","value":")" + std::string(importance) +
                  R"("},{"type":"integer","value":"+1"},)" + text_cell("t") + "," + text_cell("t") +
                  R"(],"delete":false})" + "\n";
         };
         // For a real the sign lies in the bits: 7ff0000000000000 is infinity, and
         // fff0000000000000 adds the top bit for minus infinity. A leading plus and upper-case
         // digits are accepted in the text, but a minus sign is not, as a refused case below
         // shows.
         f.run_of({memory("m1", "+7ff0000000000000") + memory("m2", "FFF0000000000000")});
       },
       [](FactRun& f) {
         EXPECT_EQ(f.text("SELECT group_concat(CAST(importance AS TEXT), ' ') FROM memories ORDER BY id"), "Inf -Inf");
         EXPECT_EQ(f.count("SELECT evidence_count FROM memories WHERE id='m1'"), 1);
       }},
      {"a chunk of the restore stamped after its fact is not read",
       [](FactRun& f) {
         f.run_of({collection_line("c1")});
         // The chunk counts 1, the manifest 2 and this late chunk 3. Its index 1 would follow on
         // neatly, but the manifest has already closed the fact, so the chunk is stored without an
         // error and its line is not written.
         f.events.push_back(f.chunk_data(base64_encode(as_bytes(collection_line("late"))), 1));
       },
       [](FactRun& f) { EXPECT_EQ(f.count("SELECT COUNT(*) FROM collections WHERE id='late'"), 0); }},
      {"a delete of an absent row, and a non-key null",
       [](FactRun& f) {
         // A delete names just the key column, and finding no row to delete is not an error. A
         // null is allowed in mime_type because that column is not part of the key.
         f.run_of({R"({"table":"collections","columns":["id"],"values":[)" + text_cell("nobody") +
                   R"(],"delete":true})" + "\n" +
                   R"({"table":"books","columns":["id","title","author","format","file_name","mime_type","file_size","created_at","updated_at"],"values":[)" +
                   text_cell("b1") + "," + text_cell("T") + "," + text_cell("A") + "," + text_cell("epub") + "," +
                   text_cell("f") + R"(,{"type":"null"},{"type":"integer","value":"7"},)" + text_cell("t") + "," +
                   text_cell("t") + R"(],"delete":false})" + "\n"});
       },
       [](FactRun& f) { EXPECT_EQ(f.count("SELECT COUNT(*) FROM books WHERE id='b1' AND mime_type IS NULL"), 1); }},
  };
  for (const Case& c : cases) {
    FactRun f;
    c.build(f);
    EXPECT_EQ(f.apply([&] { c.check(f); }), testing_support::kNoError) << c.rule;
  }
}

// Most cases keep the count and digest right, so that the refusal comes from the named rule and
// not from a manifest that fails to match.
TEST(RestoreChunks, RefusedFacts) {
  const std::string line = collection_line("c1");
  // Pastes its arguments into the JSON unescaped, so the caller supplies the quotes around column
  // names and any escapes inside the table name.
  auto one_line_of = [](std::string cells, std::string table = "collections",
                        std::string columns = R"("id","name","created_at")", bool del = false) {
    return R"({"table":")" + table + R"(","columns":[)" + columns + R"(],"values":[)" + cells + R"(],"delete":)" +
           (del ? "true" : "false") + "}\n";
  };
  // Starts with a comma because it is put after a key cell to complete the three default columns.
  const std::string name_and_time = "," + text_cell("n") + "," + text_cell("t");
  // A case that holds a chunk and no manifest must already fail on the chunk itself. AB== is such
  // a one: B stands for 000001, and its last four bits belong to no byte and must be zero.
  struct Case {
    const char* rule;
    std::function<void(FactRun&)> build;
    // A version no reader of the log takes never reaches the facts: the log refuses the event first.
    bool refused_by_the_log = false;
  } cases[] = {
      {"a chunk decoding to 16,385 bytes",
       [](FactRun& f) {
         // Both 16384 and 16385 bytes encode to 21848 characters, so the length of the text cannot
         // tell them apart and the size must be checked after decoding.
         f.events.push_back(f.chunk_data(base64_encode(std::vector<std::uint8_t>(16385, 'x')), 0));
         f.events.push_back(f.manifest(1, sha256_hex(std::string(16385, 'x'))));
       }},
      {"a chunk decoding to nothing",
       [](FactRun& f) {
         // The count and digest fit here, so it is the empty chunk that is refused. An empty
         // restore is written with no chunks at all, as the first accepted case does.
         f.events.push_back(f.chunk_data("", 0));
         f.events.push_back(f.manifest(1, sha256_hex("")));
       }},
      {"a data text of 21,849 characters", [](FactRun& f) { f.events.push_back(f.chunk_data(std::string(21849, 'A'), 0)); }},
      {"unpadded Base64", [](FactRun& f) { f.events.push_back(f.chunk_data("AAA", 0)); }},
      {"non-zero unused bits", [](FactRun& f) { f.events.push_back(f.chunk_data("AB==", 0)); }},
      {"indexes 0, 2",
       [&](FactRun& f) {
         // Two chunks and a digest over both lines satisfy the manifest; just the gap in the
         // indexes is wrong.
         f.events.push_back(f.chunk_data(base64_encode(as_bytes(line)), 0));
         f.events.push_back(f.chunk_data(base64_encode(as_bytes(line)), 2));
         f.events.push_back(f.manifest(2, sha256_hex(line + line)));
       }},
      {"indexes 0, 1 under chunks 1", [&](FactRun& f) { f.run_of({line, line}, 1); }},
      {"fewer chunks than the manifest names", [&](FactRun& f) { f.run_of({line, line}, 3); }},
      {"an empty line", [&](FactRun& f) { f.run_of({line + "\n"}); }},
      {"a sha256 in upper case",
       [&](FactRun& f) {
         std::string sha = sha256_hex(line);
         // The cast to unsigned char is needed because toupper is undefined for negative values
         // other than EOF.
         for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         f.run_of({line}, std::nullopt, sha);
       }},
      {"format 2",
       [&](FactRun& f) {
         f.events.push_back(f.stamped("backup.restored",
                                      {{"chunks", 0}, {"format", 2}, {"restoreId", f.restore_id}, {"sha256", sha256_hex("")}}));
       }},
      {"a manifest naming another restore",
       [&](FactRun& f) {
         // The aggregate id stays that of this run, so the payload and the event name different
         // restores.
         f.events.push_back(f.stamped("backup.restored",
                                      {{"chunks", 0}, {"format", 1}, {"restoreId", new_uuid_v4()}, {"sha256", sha256_hex("")}}));
       }},
      {"a schema version 2",
       [&](FactRun& f) {
         EventRow e = f.manifest(0, sha256_hex(""));
         e.schema_version = 2;
         f.events.push_back(e);
       },
       true},
      {"an ai_messages line naming seq",
       [&](FactRun& f) {
         f.run_of({one_line_of(text_cell("m") + "," + R"({"type":"integer","value":"1"})", "ai_messages", R"("id","seq")")});
       }},
      {"a key cell null",
       [&](FactRun& f) { f.run_of({one_line_of(R"({"type":"null"})" + name_and_time)}); }},
      {"a real with a minus sign",
       [&](FactRun& f) {
         f.run_of({one_line_of(text_cell("m") + R"(,{"type":"real","value":"-1"})", "memories", R"("id","importance")")});
       }},
      {"a NaN bit pattern",
       [&](FactRun& f) {
         f.run_of({one_line_of(text_cell("m") + R"(,{"type":"real","value":"7ff8000000000000"})", "memories",
                               R"("id","importance")")});
       }},
      {"an integer one past the signed 64-bit range",
       [&](FactRun& f) {
         f.run_of({one_line_of(text_cell("m") + R"(,{"type":"integer","value":"9223372036854775808"})", "memories",
                               R"("id","evidence_count")")});
       }},
      {"a table outside the nineteen", [&](FactRun& f) { f.run_of({one_line_of(text_cell("x") + name_and_time, "vocabulary_entries")}); }},
      {"a table name carrying SQL",
       [&](FactRun& f) { f.run_of({one_line_of(text_cell("x") + name_and_time, R"(books\"; DROP TABLE books; --)")}); }},
      {"a delete naming a non-key column",
       [&](FactRun& f) { f.run_of({one_line_of(text_cell("x") + name_and_time, "collections", R"("id","name","created_at")", true)}); }},
      {"a duplicate column",
       [&](FactRun& f) { f.run_of({one_line_of(text_cell("x") + "," + text_cell("y"), "collections", R"("id","id")")}); }},
      {"a key column missing",
       [&](FactRun& f) { f.run_of({one_line_of(text_cell("n"), "collections", R"("name")")}); }},
      {"fewer values than columns", [&](FactRun& f) { f.run_of({one_line_of(text_cell("x"))}); }},
      {"a conversation without created_at",
       [&](FactRun& f) { f.run_of({one_line_of(text_cell("c"), "ai_conversations", R"("id")")}); }},
      {"a line that is not a row patch", [&](FactRun& f) { f.run_of({"[\"collections\",[],[]]\n"}); }},
  };
  for (const Case& c : cases) {
    FactRun f;
    c.build(f);
    const CommandError got = f.apply();
    // The log wraps its own refusal in a longer message, so only the code and the fixed ending are
    // compared.
    if (c.refused_by_the_log) {
      EXPECT_EQ(got.code, "internal") << c.rule;
      EXPECT_TRUE(got.message.ends_with(" not stored: invalid event version or logical clock")) << got.message;
    } else {
      EXPECT_EQ(got, kInvalidFact) << c.rule;
    }
  }
}

// Lines are written as they are completed, before the manifest can judge the whole text. A late
// failure therefore leaves earlier rows behind in the open transaction, and the caller must roll
// back to undo them.
TEST(RestoreChunks, AMissingLastLineFeedFailsAfterTheEarlierLinesWereWritten) {
  FactRun f;
  std::string unfinished = collection_line("c2");
  // Takes off the line feed. The digest is computed over the shortened text, so it still matches
  // and the unfinished line is the cause of the error.
  unfinished.pop_back();
  f.run_of({collection_line("c1") + unfinished});
  EXPECT_EQ(f.apply([&] { EXPECT_EQ(f.collections(), 1); }), kInvalidFact);
}

// decode_restore_chunk checks one event by itself, with no manifest and no earlier chunks to
// compare it with.
TEST(RestoreChunks, AChunkOnItsOwnIsCheckedAndWritesNothing) {
  FactRun f;
  const EventRow chunk = f.chunk_data(base64_encode(as_bytes(collection_line("c1"))), 0);
  EXPECT_EQ(error_of([&] { decode_restore_chunk(chunk); }), testing_support::kNoError);
  EXPECT_EQ(f.collections(), 0);
  EventRow braced = chunk;
  // A UUID in braces is accepted too. The id and the payload change together, since the two must
  // agree.
  braced.aggregate_id = "{" + f.restore_id + "}";
  braced.payload["restoreId"] = *braced.aggregate_id;
  EXPECT_EQ(error_of([&] { decode_restore_chunk(braced); }), testing_support::kNoError);
  EventRow other = chunk;
  // The aggregate type is compared exactly, so a capital letter is enough for a refusal.
  other.aggregate_type = "Backup";
  EXPECT_EQ(error_of([&] { decode_restore_chunk(other); }), kInvalidFact);
  EventRow not_uuid = chunk;
  // Both places hold the same text again, so the refusal is due to its not being a UUID.
  not_uuid.aggregate_id = "restore-1";
  not_uuid.payload["restoreId"] = "restore-1";
  EXPECT_EQ(error_of([&] { decode_restore_chunk(not_uuid); }), kInvalidFact);
}

// The decoders' own texts, which the projector replaces by the one invalid-fact error.
TEST(RestoreChunks, PayloadDecoderTexts) {
  // Returns the decoder's message, or "decoded" when nothing was thrown, so that success and
  // failure compare as strings. Other exception types are not caught and fail the test.
  auto chunk_text = [](std::string_view payload) {
    try {
      decode_chunk_payload(Json::parse(payload));
    } catch (const json::DecodeError& e) {
      return e.text();
    }
    return std::string("decoded");
  };
  auto manifest_text = [](std::string_view payload) {
    try {
      decode_manifest_payload(Json::parse(payload));
    } catch (const json::DecodeError& e) {
      return e.text();
    }
    return std::string("decoded");
  };
  EXPECT_EQ(chunk_text(R"(["r",0])"), "invalid length 2, expected struct Chunk with 3 elements");
  EXPECT_EQ(chunk_text(R"(["r",0,"AAAA","x"])"), "invalid length 4, expected fewer elements in array");
  // The payload decoder checks shape and number types, not meaning: "r" passes here although
  // decode_restore_chunk wants a UUID.
  EXPECT_EQ(chunk_text(R"(["r",0,"AAAA"])"), "decoded");
  EXPECT_EQ(chunk_text(R"({"restoreId":"r","index":0,"data":"AAAA","size":3})"),
            "unknown field `size`, expected one of `restoreId`, `index`, `data`");
  // The kind of number is judged before its range. 1.0 is a floating point number and so the wrong
  // type, even though it is whole; -1 is an integer, but its value does not fit u64.
  EXPECT_EQ(chunk_text(R"({"restoreId":"r","index":1.0,"data":"AAAA"})"), "invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(chunk_text(R"({"restoreId":"r","index":-1,"data":"AAAA"})"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(chunk_text(R"({"restoreId":"r","data":"AAAA"})"), "missing field `index`");
  EXPECT_EQ(chunk_text("7"), "invalid type: integer `7`, expected struct Chunk");
  EXPECT_EQ(manifest_text(R"(["r",1,0])"), "invalid length 3, expected struct Manifest with 4 elements");
  EXPECT_EQ(manifest_text(R"(["r",1,0,"s","x"])"), "invalid length 5, expected fewer elements in array");
  // The format is read as u8, so 256 is one past the largest value and fails in the decoder.
  // Format 2 fits the type, so it takes a later check to refuse it.
  EXPECT_EQ(manifest_text(R"({"restoreId":"r","format":256,"chunks":0,"sha256":"s"})"),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(manifest_text(R"({"restoreId":"r","format":1,"chunks":0,"sha256":"s","x":0})"),
            "unknown field `x`, expected one of `restoreId`, `format`, `chunks`, `sha256`");
}

}  // namespace
}  // namespace qm::restore
