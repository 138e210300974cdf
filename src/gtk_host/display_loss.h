// DisplayLossLog: the log's line when the connection to the display is lost (the X server ended, the
// session went). The window toolkit then ends the program itself (code 1) from inside its reading of
// events, and nothing of the program's own exit runs; while a DisplayLossLog lives the log at least says
// why the program ended. On X11 its handler of a broken connection comes before GDK's, which it calls
// next; a display of another kind is left as it is.
//
// Made and ended on the main thread (GTK's), after GTK is initialised; several may live at once (the
// handler is put in place by the first and taken back by the last). Its file includes Xlib, whose macros
// (None, Status, Bool, …) must not reach other files: it is compiled outside the folder's unity groups.
#pragma once

namespace qm::gtk_host {

class DisplayLossLog {
 public:
  DisplayLossLog();
  ~DisplayLossLog();
  DisplayLossLog(const DisplayLossLog&) = delete;
  DisplayLossLog& operator=(const DisplayLossLog&) = delete;

 private:
  bool installed_ = false;
};

}  // namespace qm::gtk_host
