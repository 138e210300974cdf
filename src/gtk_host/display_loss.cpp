#include "gtk_host/display_loss.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <atomic>

#include "core/log.h"
#include "gtk_host/gtk_log.h"

namespace qm::gtk_host {

namespace {

// The handler that was in place before (GDK's, which ends the program); read by whichever thread's
// connection broke.
std::atomic<XIOErrorHandler> g_replaced_io_error_handler{nullptr};
int g_display_loss_logs = 0;  // main thread

int on_display_connection_lost(Display* display) {
  log::error(kGtkHostLogTarget, "the connection to the display {} was lost; the window toolkit ends the program",
             display != nullptr && DisplayString(display) != nullptr ? DisplayString(display) : "");
  const XIOErrorHandler replaced = g_replaced_io_error_handler.load();
  // Xlib ends the program when a handler returns; GDK's ends it first.
  return replaced != nullptr ? replaced(display) : 0;
}

}  // namespace

DisplayLossLog::DisplayLossLog() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  installed_ = true;
  if (g_display_loss_logs++ == 0) g_replaced_io_error_handler.store(XSetIOErrorHandler(&on_display_connection_lost));
}

DisplayLossLog::~DisplayLossLog() {
  if (!installed_ || --g_display_loss_logs > 0) return;
  XSetIOErrorHandler(g_replaced_io_error_handler.exchange(nullptr));
}

}  // namespace qm::gtk_host
