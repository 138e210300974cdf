/*
 * Implements the locked map behind resource ids: add() stores a shared entry under the next
 * number, find() hands out another reference, and close() and remove() take the entry out. The
 * mutex is held only around the map itself, so a resource's own code runs after it is released.
 */
#include "shell/resource_table.h"

#include <fmt/format.h>

#include "shell/invoke.h"

namespace qm::shell {

std::string invalid_resource_text(ResourceId rid) { return fmt::format("resource id {} is invalid", rid); }

void ResourceTable::throw_invalid(ResourceId rid) { throw TextRejection(invalid_resource_text(rid)); }

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mu_);
  const ResourceId rid = next_++;
  entries_.emplace(rid, std::move(resource));
  return rid;
}

std::shared_ptr<Resource> ResourceTable::find(ResourceId rid) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(rid);
  return it == entries_.end() ? nullptr : it->second;
}

void ResourceTable::close(ResourceId rid) {
  std::shared_ptr<Resource> entry;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(rid);
    if (it == entries_.end()) throw_invalid(rid);
    // Moved out before the erase, so erasing destroys only an empty pointer and the resource
    // outlives the lock.
    entry = std::move(it->second);
    entries_.erase(it);
  }
  // Outside the lock: closing may wait for a worker that itself looks the table up.
  entry->close();
}

bool ResourceTable::remove(ResourceId rid) {
  // Declared before the lock and so destroyed after it: a resource's destructor may use the table
  // without deadlock.
  std::shared_ptr<Resource> entry;
  std::lock_guard lock(mu_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) return false;
  entry = std::move(it->second);
  entries_.erase(it);
  return true;
}

bool ResourceTable::contains(ResourceId rid) const {
  std::lock_guard lock(mu_);
  return entries_.contains(rid);
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace qm::shell
