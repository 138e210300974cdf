// The frame shared by command bodies on the blocking pool: take managed state by type. Every state a
// body takes is registered before the main window exists, so a missing one is a programming fault: it
// is thrown as a fault (not a CommandError), which the storage executor logs and answers as a failed task.
#pragma once

#include <stdexcept>
#include <string>
#include <typeinfo>

#include "shell/app.h"

namespace qm::commands {

template <class T>
T& body_state(shell::App& app) {
  if (T* s = app.try_state<T>()) return *s;
  throw std::logic_error(std::string("state not managed for type '") + typeid(T).name() + "'");
}

}  // namespace qm::commands
