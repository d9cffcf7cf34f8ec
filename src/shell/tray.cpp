#include "shell/tray.h"

#include <wx/bitmap.h>
#include <wx/datetime.h>
#include <wx/icon.h>
#include <wx/menu.h>

#include <cmath>

namespace tallowmere::shell {

namespace {

constexpr int ICON_SIZE = 32;

enum MenuId {
  ID_OPEN = wxID_HIGHEST + 1,
  ID_SESSION,
  ID_END,
  ID_LOG_FOLDER,
  ID_QUIT,
};

wxString from_utf8(const std::string& text) {
  return wxString::FromUTF8(text.data(), text.size());
}

// lastSyncAt (RFC 3339) as the local time of day, as the page shows it.
std::string local_time_of_day(const std::string& rfc3339) {
  wxDateTime when;
  if (!when.ParseISOCombined(from_utf8(rfc3339).BeforeFirst('Z').BeforeFirst('+'), 'T')) {
    return rfc3339;
  }
  // The web app writes UTC.
  when.MakeFromUTC();
  return std::string(when.FormatTime().utf8_str());
}

}  // namespace

wxImage tray_image(const wxImage& base, TrayState state) {
  wxImage image = base.Scale(ICON_SIZE, ICON_SIZE, wxIMAGE_QUALITY_HIGH);
  if (!image.HasAlpha()) image.InitAlpha();
  unsigned char r = 0, g = 0, b = 0;
  switch (state) {
    case TrayState::Idle:
      return image;
    case TrayState::Live:  // the page's lit green
      r = 0x48, g = 0xc7, b = 0x6d;
      break;
    case TrayState::Paused:
      r = 0xe8, g = 0xb3, b = 0x3c;
      break;
    case TrayState::Failing:  // the page's error red
      r = 0xf0, g = 0x55, b = 0x4e;
      break;
  }
  // A dot with a dark ring, so it reads on light and dark trays alike.
  const double radius = ICON_SIZE * 0.24;
  const double cx = ICON_SIZE - radius - 1, cy = ICON_SIZE - radius - 1;
  for (int y = 0; y < ICON_SIZE; ++y) {
    for (int x = 0; x < ICON_SIZE; ++x) {
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      if (d <= radius) {
        image.SetRGB(x, y, r, g, b);
        image.SetAlpha(x, y, 255);
      } else if (d <= radius + 1.6) {
        image.SetRGB(x, y, 0x07, 0x0a, 0x14);
        image.SetAlpha(x, y, 255);
      }
    }
  }
  return image;
}

Tray::Tray(const wxImage& base, Actions actions) : base_(base), actions_(std::move(actions)) {
  Bind(wxEVT_TASKBAR_LEFT_DOWN, [this](wxTaskBarIconEvent&) { actions_.open(); });
  Bind(
      wxEVT_MENU, [this](wxCommandEvent&) { actions_.open(); }, ID_OPEN);
  Bind(
      wxEVT_MENU,
      [this](wxCommandEvent&) {
        const char* command = status_.session_phase == "live"     ? "pause_session"
                              : status_.session_phase == "paused" ? "resume_session"
                                                                  : "start_session";
        actions_.run(command);
      },
      ID_SESSION);
  Bind(
      wxEVT_MENU, [this](wxCommandEvent&) { actions_.run("stop_session"); }, ID_END);
  Bind(
      wxEVT_MENU, [this](wxCommandEvent&) { actions_.open_log_folder(); }, ID_LOG_FOLDER);
  Bind(
      wxEVT_MENU, [this](wxCommandEvent&) { actions_.quit(); }, ID_QUIT);
  show_status(status_);
}

void Tray::show_status(const StatusSnapshot& status) {
  status_ = status;
  const TrayState state = tray_state(status);
  const wxString tooltip = from_utf8(session_line(status, local_time_of_day));
  if (shown_ && state == state_ && tooltip == tooltip_) return;
  shown_ = true;
  state_ = state;
  tooltip_ = tooltip;
  wxIcon icon;
  icon.CopyFromBitmap(wxBitmap(tray_image(base_, state)));
  SetIcon(icon, tooltip);
}

wxMenu* Tray::CreatePopupMenu() {
  auto* menu = new wxMenu;
  menu->Append(ID_OPEN, "Open");
  menu->AppendSeparator();
  const char* session = status_.session_phase == "live"     ? "Pause session"
                        : status_.session_phase == "paused" ? "Resume session"
                                                            : "Start session";
  menu->Append(ID_SESSION, session);
  menu->Append(ID_END, "End session")->Enable(status_.session_phase != "idle");
  menu->AppendSeparator();
  menu->Append(ID_LOG_FOLDER, "Open log folder");
  menu->AppendSeparator();
  menu->Append(ID_QUIT, "Quit");
  return menu;
}

}  // namespace tallowmere::shell
