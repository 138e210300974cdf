/*
 * Forks a child that does the work with hooks installed and reports back to the parent as text
 * over a pipe. Both doubles call one hook, which counts and, at the chosen count, makes the cut,
 * sends the report and exits. Work that returns or throws a standard exception first reports
 * through the same function with another end letter. The parent reads the pipe to its end, reaps
 * the child and parses the text into a PowerCutRun.
 */
#include "support/power_cut_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <sstream>
#include <string_view>

#include "core/command_error.h"
#include "restore/files/crash_points.h"
#include "support/power_cut_file_system.h"
#include "support/power_cut_vfs.h"

namespace qm::testing_support {

namespace {

// The child's side: one run per process, so plain statics serve the hooks (plain function pointers).
std::atomic<int> child_flushes{0};
int child_cut_after = 0;
bool child_undo = true;  // a power cut; a crash otherwise
int child_report = -1;
PowerCutFileSystem* child_fs = nullptr;
std::map<std::string, int>* child_points = nullptr;

// The first line is the end letter (c, f or x) and the second the count; the parent relies on that
// order. The loop is there because a pipe may take only part of the text per write.
void send_report(char end, const std::string& failure) {
  std::ostringstream out;
  out << end << "\n" << child_flushes.load() << "\n";
  for (const auto& [name, at] : *child_points) out << "point " << at << " " << name << "\n";
  if (!failure.empty()) out << "failure " << failure << "\n";
  const std::string text = out.str();
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(child_report, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

void child_flushed() {
  // The count is 1 at the first call, so a `cut_after` of 0 never matches. The atomic increment
  // gives each thread its own number, so one call alone makes the cut.
  if (++child_flushes != child_cut_after) return;
  if (child_undo) {
    child_fs->power_cut();
    power_cut_sqlite_files();
  }
  send_report('c', {});
  ::_exit(0);
}

// try_emplace keeps the count of the first visit when a point is reached again.
void child_point(std::string_view name) { child_points->try_emplace(std::string(name), child_flushes.load()); }

}  // namespace

void note_power_cut_point(std::string_view name) {
  if (child_points != nullptr) child_point(name);
}

namespace {

PowerCutRun run_child(const std::filesystem::path& shadow, int cut_after, bool undo, bool at_changes,
                      const std::function<void(FileSystem&)>& work) {
  // Each run keeps its second names afresh: a name left by an earlier child would refuse this one's.
  std::filesystem::remove_all(shadow);
  int ends[2];
  if (::pipe(ends) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    std::map<std::string, int> points;
    PowerCutFileSystem fs(shadow);
    child_fs = &fs;
    child_points = &points;
    child_report = ends[1];
    child_cut_after = cut_after;
    child_undo = undo;
    fs.after_flush = child_flushed;
    if (at_changes) fs.after_change = child_flushed;
    set_sqlite_flush_hook(child_flushed);
    restore::set_restore_crash_hook(child_point);
    char end = 'f';
    std::string failure;
    try {
      work(fs);
      // The end of the work is a point of its own: what was not made durable by then is still lost.
      if (at_changes) child_flushed();
    } catch (const CommandError& e) {
      end = 'x';
      failure = e.display();
    } catch (const std::exception& e) {
      end = 'x';
      failure = e.what();
    }
    send_report(end, failure);
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string text;
  char buffer[4096];
  // Drained before waitpid: a child whose report overfills the pipe would otherwise block in write
  // while the parent waits for it.
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(ends[0]);
  int status = 0;
  (void)::waitpid(pid, &status, 0);

  PowerCutRun run;
  std::istringstream in(text);
  std::string line;
  // A child killed before reporting leaves no text; `end` then keeps its default, Failed.
  if (!std::getline(in, line) || line.size() != 1) {
    run.failure = "the child ended without a report";
    return run;
  }
  run.end = line == "c" ? PowerCutRun::End::Cut : line == "f" ? PowerCutRun::End::Finished : PowerCutRun::End::Failed;
  if (std::getline(in, line)) run.flushes = std::stoi(line);
  while (std::getline(in, line)) {
    if (line.starts_with("point ")) {
      // For "point 12 staged" the space is at 8, giving count 12 and name "staged"; later spaces
      // stay in the name.
      const std::size_t space = line.find(' ', 6);
      run.points[line.substr(space + 1)] = std::stoi(line.substr(6, space - 6));
    } else if (line.starts_with("failure ")) {
      run.failure = line.substr(8);
    }
  }
  return run;
}

}  // namespace

PowerCutRun run_until_power_cut(const std::filesystem::path& shadow, int cut_after,
                                const std::function<void(FileSystem&)>& work) {
  return run_child(shadow, cut_after, true, false, work);
}

PowerCutRun run_until_cut(const std::filesystem::path& shadow, int cut_after, CutKind kind,
                          const std::function<void(FileSystem&)>& work) {
  return run_child(shadow, cut_after, kind == CutKind::PowerCut, true, work);
}

}  // namespace qm::testing_support
