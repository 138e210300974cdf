// A run of some file and database work in a forked child, through the power-cut doubles (the file-system
// seam's and the SQLite VFS's), with the power cut after its n-th flush: the child counts every flush of
// both, drops at the cut whatever was not durable, and ends there. Run whole first (no cut), it tells how
// many flushes the work makes and at which flush each named point of the restore's file protocol was
// reached, so that a test can cut after each flush in turn and judge what the next start finds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/file_system.h"

namespace qm::testing_support {

struct PowerCutRun {
  enum class End : std::uint8_t { Cut, Finished, Failed } end = End::Failed;
  int flushes = 0;                     // made before the end (the cut one included)
  std::map<std::string, int> points;   // restore crash point or noted point -> flushes made when first reached
  std::string failure;                 // what the work threw, when it failed
};

// Called by the work in the child: records `name` with the flushes made so far, as a point of the
// restore's file protocol is recorded (a step the work has been answered for, say).
void note_power_cut_point(std::string_view name);

// Runs `work` with the file-system double (its shadow folder at `shadow`) in a forked child; the power is
// cut after flush number `cut_after` (0: never). Databases the work opens through power_cut_vfs_uri()
// take part. Only the child's files change; the parent's state stays as it was.
PowerCutRun run_until_power_cut(const std::filesystem::path& shadow, int cut_after,
                                const std::function<void(FileSystem&)>& work);

// What ends a run at its cut: the process ending (every change made so far stays, the database's log
// included) or a power cut (what the file-system seam never flushed is undone, as is what the power-cut
// VFS never synced; a database opened without that VFS keeps its log, as one whose log reached the disk
// would).
enum class CutKind : std::uint8_t { Crash, PowerCut };

// run_until_power_cut with a cut after the `cut_after`-th point of the work, where a point is every fsync,
// folder flush, rename, link and removal through the seam, and the end of the work (the last point): the
// states a crash or a power cut at each of them can leave. A whole run (0) tells how many points there are.
PowerCutRun run_until_cut(const std::filesystem::path& shadow, int cut_after, CutKind kind,
                          const std::function<void(FileSystem&)>& work);

}  // namespace qm::testing_support
