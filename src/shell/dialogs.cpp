/*
 * Supplies the dialogs of a host without any; `done` runs before show_* returns, so the caller's
 * state must be ready for the answer beforehand.
 */
#include "shell/dialogs.h"


namespace qm::shell {
namespace {

class NoDialogs final : public Dialogs {
 public:
  void show_file_dialog(const FileDialogRequest&, std::function<void(FileDialogAnswer)> done) override {
    done(std::nullopt);
  }
  void show_message_dialog(const MessageDialogRequest&, std::function<void(MessageDialogAnswer)> done) override {
    done(std::nullopt);
  }
};

}  // namespace

Dialogs& no_dialogs() {
  static NoDialogs dialogs;
  return dialogs;
}

}  // namespace qm::shell
