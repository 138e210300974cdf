// OpenSSL started without its cleanup at exit, in every executable of the project. Its exit step deletes
// the key under which each thread's state is kept; a thread still ending once that step has run (a pool
// thread, a detached worker, the thread that ends the application) then never frees its state, and may
// reach freed tables if it hashes or seals meanwhile. Started this way, each thread frees its own state as
// it ends, and the process's own state is let go with the process.
//
// This file is not in the engine library: the build adds it to each executable (a static library would
// drop an object nothing refers to), and its constructor runs before any other of the executable's, so
// no later initialisation (curl's among them) can start OpenSSL with the default first.

#include <openssl/crypto.h>

namespace {

// The first OpenSSL initialisation decides whether its exit step is registered: later ones do not undo it.
[[gnu::constructor(101)]] void start_openssl_without_exit_cleanup() {
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace
