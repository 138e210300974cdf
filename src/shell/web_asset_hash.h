// The perfect hash of the embedded web asset table, shared by the build-time generator (which chooses the
// displacements) and the lookup (which follows them), so both sides always agree on the function.
//
// A path is hashed once (FNV-1a, 64 bits). The hash picks a bucket; the bucket's displacement re-mixes
// the hash into a slot of a power-of-two slot array, and the slot holds the asset's index plus one (0 for
// an empty slot). A lookup is one hash, two array reads and one comparison of the path. Pure functions;
// any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace qm::shell::web_asset_hash {

constexpr std::uint64_t path_hash(std::string_view path) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : path) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

// The slot of a path hash under one bucket's displacement (splitmix64 finaliser over hash and seed).
constexpr std::uint64_t displace(std::uint64_t hash, std::uint32_t displacement) {
  std::uint64_t z = hash + 0x9e3779b97f4a7c15ull * (static_cast<std::uint64_t>(displacement) + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

struct Layout {
  std::vector<std::uint32_t> displacements;  // one per bucket
  std::vector<std::uint32_t> slots;          // power-of-two length; asset index + 1, 0 = empty
};

// The index of the asset whose path may equal `path`, or nullopt; the caller compares the path.
inline std::optional<std::uint32_t> probe(std::string_view path, const std::uint32_t* displacements,
                                          std::size_t bucket_count, const std::uint32_t* slots,
                                          std::size_t slot_count) {
  if (bucket_count == 0 || slot_count == 0) return std::nullopt;
  const std::uint64_t h = path_hash(path);
  const std::uint32_t d = displacements[h % bucket_count];
  const std::uint32_t s = slots[displace(h, d) & (slot_count - 1)];
  if (s == 0) return std::nullopt;
  return s - 1;
}

// Chooses displacements so that every path gets a slot of its own (hash and displace: buckets are
// placed largest first, each trying displacements until all its paths land on free slots). Paths must be
// distinct. Build-time work; throws std::runtime_error when no layout is found.
inline Layout build_layout(const std::vector<std::string_view>& paths) {
  Layout layout;
  const std::size_t n = paths.size();
  std::size_t slot_count = 1;
  while (slot_count < n + n / 4 + 1) slot_count <<= 1;
  const std::size_t bucket_count = std::max<std::size_t>(1, (n + 3) / 4);
  layout.displacements.assign(bucket_count, 0);
  layout.slots.assign(slot_count, 0);

  std::vector<std::vector<std::uint32_t>> buckets(bucket_count);
  std::vector<std::uint64_t> hashes(n);
  for (std::size_t i = 0; i < n; ++i) {
    hashes[i] = path_hash(paths[i]);
    buckets[hashes[i] % bucket_count].push_back(static_cast<std::uint32_t>(i));
  }
  std::vector<std::uint32_t> order(bucket_count);
  for (std::size_t b = 0; b < bucket_count; ++b) order[b] = static_cast<std::uint32_t>(b);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return buckets[a].size() > buckets[b].size(); });

  std::vector<std::uint64_t> taken;
  for (std::uint32_t b : order) {
    const auto& members = buckets[b];
    if (members.empty()) break;
    bool placed = false;
    for (std::uint32_t d = 0; d < (1u << 24) && !placed; ++d) {
      taken.clear();
      bool ok = true;
      for (std::uint32_t i : members) {
        const std::uint64_t s = displace(hashes[i], d) & (slot_count - 1);
        if (layout.slots[s] != 0 || std::find(taken.begin(), taken.end(), s) != taken.end()) {
          ok = false;
          break;
        }
        taken.push_back(s);
      }
      if (!ok) continue;
      for (std::size_t k = 0; k < members.size(); ++k) layout.slots[taken[k]] = members[k] + 1;
      layout.displacements[b] = d;
      placed = true;
    }
    if (!placed) throw std::runtime_error("no perfect-hash layout found (duplicate paths?)");
  }
  return layout;
}

}  // namespace qm::shell::web_asset_hash
