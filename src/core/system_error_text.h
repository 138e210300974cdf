// The texts the program makes of operating-system errors, always in the C locale's words. The C library
// words an errno in the language and charset of the process's locale, and the window host runs under the
// user's (GTK sets it from LANG, LC_ALL and LC_MESSAGES at start, so that its own dialogs speak the user's
// language): a German user would read "Datei oder Verzeichnis nicht gefunden" where every answer says
// "No such file or directory", and under a locale whose charset is not UTF-8 (tr_TR.ISO-8859-9,
// ja_JP.EUC-JP) the text is bytes that no answer, page script or log line may carry. So every text made of
// an errno, by the program or by a library it calls, comes through here. (A GLib error's message is the
// one exception: GLib makes it UTF-8 itself, in the user's language as GTK's dialogs are, and the window
// host only logs it.)
//
// Nothing here changes the process's locale; CMessagesScope changes the calling thread's alone, for as long
// as it lives. Safe on any thread.
#pragma once

#include <locale.h>

#include <exception>
#include <string>
#include <system_error>

namespace qm {

// Whether `ec` holds an errno value: a code of the system or the generic category.
bool is_errno_code(const std::error_code& ec);

// The C locale's text for an errno value: "No such file or directory" for ENOENT.
std::string system_error_message(int err);
// The same for an error code of the system or generic category; a code of any other category gives its
// category's own text (those are not the C library's).
std::string system_error_message(const std::error_code& ec);

// e.what(), with the system error text inside a std::system_error (a std::filesystem::filesystem_error
// among them) in the C locale's words: the standard library words the code in the locale of the moment it
// throws, inside the text it makes ("filesystem error: cannot get file size: <text> [path]").
std::string exception_text(const std::exception& e);

// `text` with the first `local` in it replaced by `own`: for an exception of a library's own kind that puts
// its code's text into what() in the locale of the moment (Boost's system_error, which is no
// std::system_error), given that text as the locale words it and as the C locale does.
std::string with_own_words(std::string text, const std::string& local, const std::string& own);

// Runs the calling thread with the C locale's messages (LC_MESSAGES) while it lives, the rest of its locale
// as it was, and gives it back its locale after: for a call into a library that words an errno itself with
// strerror (libzip's error texts, curl's error buffer). Only the messages change, so that what else the
// library takes from the locale stays (curl reads a host name in the charset of LC_CTYPE). Other threads
// keep theirs. Make and end it on the same thread.
class CMessagesScope {
 public:
  CMessagesScope();
  ~CMessagesScope();
  CMessagesScope(const CMessagesScope&) = delete;
  CMessagesScope& operator=(const CMessagesScope&) = delete;

 private:
  locale_t own_ = static_cast<locale_t>(nullptr);  // the thread's locale with C messages; null when none could be made
  locale_t previous_;
};

}  // namespace qm
