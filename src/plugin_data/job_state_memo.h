// The state texts that checkpoints of a few jobs wrote last, with the members of each that the
// checkpoint rules read. A job's state can be megabytes, and the next checkpoint of the same job would
// otherwise read the stored text back and check all of it as JSON only to learn a handful of small
// members that it was itself given the time before.
//
// Nothing here is trusted because of where it came from: a remembered entry is used only when the
// stored state is, byte for byte, the remembered text (compared against the database every time), so
// another writer of the row, a restore, a wipe or another database under the same owner and id can
// never be answered from it; they only make the caller read the row the ordinary way. Entries are kept
// only for texts the strict reader is known to read back, so a text that matches cannot fail a read.
//
// One memo serves the process; it is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/sqlite.h"

namespace qm::plugin_data {

class JobStateMemo {
 public:
  // What one checkpoint wrote: the state's text and the members the rules read, as a read of that
  // text gives them.
  struct Entry {
    std::string owner;
    std::string id;
    std::string text;
    nlohmann::json members;
  };

  // At most this many entries and this many bytes of text are kept; the oldest go first.
  static constexpr std::size_t kMaxEntries = 8;
  static constexpr std::size_t kMaxTextBytes = 8 * 1024 * 1024;

  // The entry of owner and id, or null.
  std::shared_ptr<const Entry> find(std::string_view owner, std::string_view id);
  // Keeps `entry` in place of the one of the same job; a text above the byte budget is not kept (and
  // the old entry of that job goes all the same).
  void remember(Entry entry);
  // Drops the entry of owner and id, if any.
  void forget(std::string_view owner, std::string_view id);

 private:
  void drop(std::string_view owner, std::string_view id);  // under the lock

  std::mutex mutex_;
  std::list<std::shared_ptr<const Entry>> entries_;  // most recent first
  std::size_t text_bytes_ = 0;
};

// The memo of the durable job store.
JobStateMemo& job_state_memo();

// Whether the state_json of the durable_jobs row `rowid` is byte for byte `text`: read in pieces through
// SQLite's incremental I/O, so that the stored text is neither copied out whole nor decoded. The caller
// has checked that the value is TEXT. Any failure answers false.
bool stored_job_state_is(sql::Connection& conn, std::int64_t rowid, std::string_view text);

}  // namespace qm::plugin_data
