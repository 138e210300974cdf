// Last words: the one step the process takes as it ends, whichever of its own ends it comes to (the end of
// main, the bounded end the exit signals' watch forces when the main thread does not end, the abort after
// a panic). The layer that owns what must not outlive the run registers it; the running instance's record
// in the data folder is one such thing (a record left behind keeps other machines' starts out).
//
// The step runs on a thread of its own and is waited for a bounded time only, so that a data folder on a
// mount that no longer answers does not hold the end back. It runs once per process, may run while other
// threads run (the main thread among them, stuck where it is), and must take no lock of the program's.
#pragma once

#include <chrono>

namespace qm::shell {

using LastWords = void (*)();

// How long an end waits for the last words.
inline constexpr std::chrono::seconds kLastWordsBound{2};

// Sets the step (nullptr: none). Any thread.
void set_last_words(LastWords words);

// Runs the step, once: a later call (or one on another thread meanwhile) waits for that first run. Returns
// once it ran or `bound` went by. Any thread.
void say_last_words(std::chrono::milliseconds bound = kLastWordsBound);

}  // namespace qm::shell
