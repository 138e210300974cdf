/*
 * Keeps recent checkpoint states in memory, newest first, so that the next checkpoint need not
 * parse an unchanged stored state. An entry is only a hint: read_remembered_job uses its members
 * after stored_job_state_is has matched its text with the database. One mutex guards the list and
 * text_bytes_, the sum of the kept text sizes.
 */
#include "plugin_data/job_state_memo.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace qm::plugin_data {

// The shared pointer keeps an entry alive after it is dropped from the list. A lookup does not
// move it forward, so eviction follows the order of writing.
std::shared_ptr<const JobStateMemo::Entry> JobStateMemo::find(std::string_view owner, std::string_view id) {
  const std::lock_guard lock(mutex_);
  for (const auto& e : entries_)
    if (e->owner == owner && e->id == id) return e;
  return nullptr;
}

// Takes no lock itself: the caller must hold mutex_.
void JobStateMemo::drop(std::string_view owner, std::string_view id) {
  const auto same_job = [&](const auto& e) { return e->owner == owner && e->id == id; };
  if (const auto it = std::ranges::find_if(entries_, same_job); it != entries_.end()) {
    text_bytes_ -= (*it)->text.size();
    entries_.erase(it);
  }
}

void JobStateMemo::forget(std::string_view owner, std::string_view id) {
  const std::lock_guard lock(mutex_);
  drop(owner, id);
}

void JobStateMemo::remember(Entry entry) {
  auto kept = std::make_shared<const Entry>(std::move(entry));
  const std::lock_guard lock(mutex_);
  drop(kept->owner, kept->id);
  // Such a text would empty the list and still not fit; the job's older entry is already gone
  // here.
  if (kept->text.size() > kMaxTextBytes) return;
  while (!entries_.empty() && (entries_.size() >= kMaxEntries || text_bytes_ + kept->text.size() > kMaxTextBytes)) {
    text_bytes_ -= entries_.back()->text.size();
    entries_.pop_back();
  }
  text_bytes_ += kept->text.size();
  entries_.push_front(std::move(kept));
}

JobStateMemo& job_state_memo() {
  static JobStateMemo* memo = new JobStateMemo;  // never destroyed: pool threads use it until the process ends
  return *memo;
}

bool stored_job_state_is(sql::Connection& conn, std::int64_t rowid, std::string_view text) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(conn.handle(), "main", "durable_jobs", "state_json", rowid, 0, &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    return false;
  }
  bool same = static_cast<std::size_t>(sqlite3_blob_bytes(blob)) == text.size();
  std::array<char, 16 * 1024> piece;
  // A text of 40,000 bytes is read as 16,384, 16,384 and 7,232; a difference or failed read ends
  // the loop.
  for (std::size_t at = 0; same && at < text.size(); at += piece.size()) {
    const std::size_t n = std::min(piece.size(), text.size() - at);
    same = sqlite3_blob_read(blob, piece.data(), static_cast<int>(n), static_cast<int>(at)) == SQLITE_OK &&
           std::memcmp(piece.data(), text.data() + at, n) == 0;
  }
  sqlite3_blob_close(blob);
  return same;
}

}  // namespace qm::plugin_data
