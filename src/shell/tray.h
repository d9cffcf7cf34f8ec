// The tray icon (where the desktop has a tray): a picture of the session's state, the session
// line as its tooltip, and a menu with the session's commands.
#pragma once

#include <wx/image.h>
#include <wx/taskbar.h>

#include <functional>

#include "core/app/notices.h"
#include "core/app/state.h"

namespace tallowmere::shell {

class Tray : public wxTaskBarIcon {
 public:
  struct Actions {
    std::function<void()> open;
    std::function<void(const char* command)> run;  // a session command by name
    std::function<void()> open_log_folder;
    std::function<void()> quit;
  };

  // `base` is the program's icon; the states are drawn over it.
  Tray(const wxImage& base, Actions actions);
  void show_status(const StatusSnapshot& status);

 protected:
  wxMenu* CreatePopupMenu() override;

 private:
  wxImage base_;
  Actions actions_;
  StatusSnapshot status_;
  bool shown_ = false;
  TrayState state_ = TrayState::Idle;
  wxString tooltip_;
};

// The program's icon with the state's mark in its lower right corner (none for idle).
wxImage tray_image(const wxImage& base, TrayState state);

}  // namespace tallowmere::shell
