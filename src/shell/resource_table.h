// ResourceTable: the things the shell holds on behalf of the page (HTTP requests and response bodies, file
// handles, line readers, ...), each named on the wire by a numeric resource id, "rid". Ids are handed out
// in ascending order from 1 and never reused while the application runs. An entry lives until it is
// closed ("plugin:resources|close", or the command family's own release) or the table goes away; closing
// drops the table's reference, and the entry's destructor releases what it holds.
//
// Thread-safe: every member may be called from any thread. Entries are shared, so a command may keep using
// an entry it looked up while another call closes it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qm::shell {

// A table entry. Subclasses own their platform resources and release them in their destructor; close()
// is called once when the page closes the entry (before the table drops it) for what must stop at once.
class Resource {
 public:
  virtual ~Resource() = default;
  virtual void close() {}
};

using ResourceId = std::uint64_t;

// "resource id {rid} is invalid": the rejection of a look-up or close of an id that names nothing (or
// something of another kind).
std::string invalid_resource_text(ResourceId rid);

class ResourceTable {
 public:
  ResourceId add(std::shared_ptr<Resource> resource);

  // The entry under `rid` when it is a T; throws TextRejection(invalid_resource_text) otherwise.
  template <class T>
  std::shared_ptr<T> get(ResourceId rid) const {
    auto typed = std::dynamic_pointer_cast<T>(find(rid));
    if (!typed) throw_invalid(rid);
    return typed;
  }
  // Takes the entry out of the table (without close()); throws like get() when it is not a T.
  template <class T>
  std::shared_ptr<T> take(ResourceId rid) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(rid);
    auto typed = it == entries_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
    if (!typed) throw_invalid(rid);
    entries_.erase(it);
    return typed;
  }
  // Closes and drops the entry; throws TextRejection(invalid_resource_text) when there is none.
  void close(ResourceId rid);
  // Drops the entry if it is still there; false when it was not.
  bool remove(ResourceId rid);

  bool contains(ResourceId rid) const;
  std::size_t size() const;

 private:
  std::shared_ptr<Resource> find(ResourceId rid) const;
  [[noreturn]] static void throw_invalid(ResourceId rid);

  mutable std::mutex mu_;
  ResourceId next_ = 1;
  std::map<ResourceId, std::shared_ptr<Resource>> entries_;
};

}  // namespace qm::shell
