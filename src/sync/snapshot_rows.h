// Copying one row between two databases, as the restore does it: the values of the current row of a
// select on one connection bound, each in its storage class, to the parameters of an insert on the
// other, read in place instead of copied (a copy per text value was most of a copy's cost).
//
// Called on the thread that holds both connections; the bindings point into the select's buffers, so
// the insert is stepped and reset before the select steps again. Bind failures are thrown as CommandError.
#pragma once

#include "core/sqlite.h"

namespace qm::sync {

// Binds parameters 1 to `n` of `insert` to columns 0 to `n` - 1 of the current row of `row`.
void bind_current_row(sql::Statement& insert, const sql::Statement& row, int n);

}  // namespace qm::sync
