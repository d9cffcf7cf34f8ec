// tallowmere: the desktop window. A wxWidgets frame around a wxWebView that shows the page compiled
// into the program and bridges it to the same core the headless agent runs.
#include <wx/wx.h>

#include <wx/file.h>
#include <wx/filesys.h>
#include <wx/iconbndl.h>
#include <wx/mstream.h>
#include <wx/notifmsg.h>
#include <wx/utils.h>
#include <wx/webview.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/app/app.h"
#include "core/app/commands.h"
#include "core/app/embedded.h"
#include "core/app/instance.h"
#include "core/app/login_start.h"
#include "core/app/notices.h"
#include "core/app/request.h"
#include "protocol/json.h"
#include "shell/bridge.h"
#include "shell/native_webview.h"
#include "shell/page_assets.h"
#include "shell/tray.h"

namespace tallowmere::embedded {
extern const std::span<const EmbeddedFile> page_files;
#ifndef _WIN32
extern const std::string_view app_icon_png;
#endif
}  // namespace tallowmere::embedded

namespace tallowmere::shell {
namespace {

constexpr int WINDOW_WIDTH = 440;
constexpr int WINDOW_HEIGHT = 547;
// The page's background, shown until the page paints its first frame.
wxColour page_background() {
  return wxColour(0x07, 0x0a, 0x14);
}

std::string utf8(const wxString& text) {
  auto bytes = text.utf8_str();
  return std::string(bytes.data(), bytes.length());
}

wxString from_utf8(std::string_view text) {
  return wxString::FromUTF8(text.data(), text.size());
}

class PageSchemeHandler : public wxWebViewHandler {
 public:
  // `state` is what the document is served with: the settings and status at that moment.
  explicit PageSchemeHandler(std::function<Json()> state)
      : wxWebViewHandler(wxString(PAGE_SCHEME.data(), PAGE_SCHEME.size())),
        state_(std::move(state)) {}

  wxFSFile* GetFile(const wxString& uri) override {
    auto file = find_page_file(embedded::page_files, utf8(uri));
    if (!file) return nullptr;
    wxInputStream* stream;
    if (file->data.data() == document_.data()) {
      // The stream owns a copy of the document with the state in it.
      wxMemoryOutputStream document;
      auto text = document_with_state(file->data, state_());
      document.Write(text.data(), text.size());
      stream = new wxMemoryInputStream(document);
    } else {
      // The stream reads the program's own bytes in place.
      stream = new wxMemoryInputStream(file->data.data(), file->data.size());
    }
    return new wxFSFile(stream, uri, from_utf8(file->mime_type), wxString(), wxDateTime());
  }

 private:
  std::function<Json()> state_;
  std::string_view document_ = find_page_file(embedded::page_files, PAGE_URL)->data;
};

#ifdef _WIN32
// Every size in the .ico of the program's resources (tallowmere.rc.in).
wxIconBundle app_icons() {
  return wxIconBundle("appicon", nullptr);
}
// The largest size, for the tray's pictures to be drawn from.
wxImage app_image() {
  wxIcon icon = app_icons().GetIcon(wxSize(256, 256), wxIconBundle::FALLBACK_NEAREST_LARGER);
  wxBitmap bitmap;
  bitmap.CopyFromIcon(icon);
  return bitmap.ConvertToImage();
}
#else
wxImage app_image() {
  wxMemoryInputStream stream(embedded::app_icon_png.data(), embedded::app_icon_png.size());
  return wxImage(stream, wxBITMAP_TYPE_PNG);
}
wxIconBundle app_icons() {
  wxImage image = app_image();
  wxIcon icon;
  if (image.IsOk()) icon.CopyFromBitmap(wxBitmap(image));
  return wxIconBundle(icon);
}
#endif

// Shows the desktop's notification (on Windows, the tray icon's balloon); never a dialog.
void notify(wxWindow* parent, const std::string& title, const std::string& text) {
  wxNotificationMessage message(from_utf8(title), from_utf8(text), parent);
  message.Show(wxNotificationMessage::Timeout_Auto);
}

// A fault the user must see before the program ends, in a message box. The tests set
// TALLOWMERE_TEST_MESSAGE_FILE to have the text written to that file instead, as no one is there
// to close the box.
void show_error(const std::string& text) {
  wxString file;
  if (wxGetEnv("TALLOWMERE_TEST_MESSAGE_FILE", &file) && !file.empty()) {
    wxFile(file, wxFile::write).Write(text.data(), text.size());
    return;
  }
  wxMessageBox(from_utf8(text), "Tallowmere", wxOK | wxICON_ERROR);
}

class MainFrame : public wxFrame {
 public:
  MainFrame(const AppHandle& app, const fs::path& config_file)
      : wxFrame(nullptr, wxID_ANY, "Tallowmere", wxDefaultPosition, wxDefaultSize,
                wxDEFAULT_FRAME_STYLE & ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX)),
        app_(app),
        config_file_(config_file) {
    SetIcons(app_icons());
    // Where the desktop has no tray, nothing is ever hidden out of reach.
    if (wxTaskBarIcon::IsAvailable()) {
      tray_ = new Tray(app_image(), Tray::Actions{
                                        [this] { bring_to_front(); },
                                        [this](const char* command) { run_from_tray(command); },
                                        [this] { open_log_folder(); },
                                        [this] { quit(); },
                                    });
#ifdef __WXMSW__
      // Notifications appear as the tray icon's balloons.
      wxNotificationMessage::UseTaskBarIcon(tray_);
#endif
      Bind(wxEVT_ICONIZE, [this](wxIconizeEvent& event) {
        if (event.IsIconized() && tray_) Hide();
        event.Skip();
      });
    }
    SetBackgroundColour(page_background());

    web_ = wxWebView::New(this, wxID_ANY, wxWebViewDefaultURLStr, wxDefaultPosition, wxDefaultSize,
                          web_backend);
    if (!web_) return;
    configure_view(*web_);
    set_view_background(*web_, page_background());
    web_->RegisterHandler(wxSharedPtr<wxWebViewHandler>(
        new PageSchemeHandler([this] { return page_state(app_, config_file_); })));
    add_message_handler(*web_, MESSAGE_HANDLER);
    web_->AddUserScript(bridge_script(), wxWEBVIEW_INJECT_AT_DOCUMENT_START);
    web_->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED, &MainFrame::on_page_message, this);
    web_->Bind(wxEVT_WEBVIEW_NAVIGATING, &MainFrame::on_navigating, this);
    Bind(wxEVT_CLOSE_WINDOW, &MainFrame::on_close, this);

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(web_, 1, wxEXPAND);
    SetSizer(sizer);
    SetClientSize(FromDIP(wxSize(WINDOW_WIDTH, WINDOW_HEIGHT)));
    web_->LoadURL(from_utf8(PAGE_URL));
  }

  bool has_webview() const {
    return web_ != nullptr;
  }
  bool has_tray() const {
    return tray_ != nullptr;
  }

  // Restores the window from the tray or the task bar and puts it in front.
  void bring_to_front() {
    if (IsIconized()) Iconize(false);
    Show();
    Raise();
    if (web_) web_->SetFocus();
  }

  // Main thread only: a status record as it went out.
  void on_status(const StatusSnapshot& status) {
    if (tray_) tray_->show_status(status);
    const bool in_front = IsShown() && !IsIconized() && IsActive();
    for (const auto& notice :
         notices_.observe(status, std::chrono::steady_clock::now(), in_front)) {
      notify(this, notice.title, notice.text);
    }
  }

  // Main thread only.
  void deliver(const Json& message) {
    if (web_) run_page_script(*web_, delivery_script(message));
  }

 private:
  void on_page_message(wxWebViewEvent& event) {
    auto request = parse_page_message(utf8(event.GetString()));
    if (!request) return;  // nothing to answer to
    std::visit([&](const auto& what) { deliver(handle(request->id, what)); }, request->what);
  }

  Json handle(const Json& id, const Command& command) {
    // Desktop actions the page asks for; the core has no desktop.
    if (command.name == "open_log_folder") {
      open_log_folder();
      return answer_ok(id, nullptr);
    }
    return answer(id, run_command(app_, config_file_, command.name, command.args));
  }

  void run_from_tray(const char* command) {
    auto result = run_command(app_, config_file_, command, Json::object());
    // The page shows errors of its own buttons only: this one goes to the player directly.
    if (!result) notify(this, "Tallowmere", result.error());
    app_.state->emit_status();
  }

  void open_log_folder() {
    const fs::path dir = app_.log ? app_.log->dir() : default_log_dir();
    wxLaunchDefaultApplication(wxString(dir.native()));
  }

  // The tray's Quit: what closing the window does without the tray.
  void quit() {
    quitting_ = true;
    Close(true);
  }

  Json handle(const Json& id, const ResizeRequest& size) {
    SetClientSize(FromDIP(wxSize(size.width, size.height)));
    return answer_ok(id, nullptr);
  }

  Json handle(const Json& id, const BadRequest& bad) {
    return answer_error(id, bad.why);
  }

  // The bridge is injected into every document, so the view may show our page only.
  void on_navigating(wxWebViewEvent& event) {
    if (!find_page_file(embedded::page_files, utf8(event.GetURL()))) event.Veto();
  }

  void on_close(wxCloseEvent& event) {
    if (!quitting_ && tray_ && event.CanVeto() && app_.state->config().close_to_tray) {
      event.Veto();
      Hide();
      if (!told_where_) {
        told_where_ = true;
        notify(this, "Tallowmere is still running",
               "It's in the tray. Quit it from the tray icon's menu.");
      }
      return;
    }
    handle_close_request(app_);
    web_ = nullptr;
    if (tray_) {
      tray_->RemoveIcon();
      tray_->Destroy();
      tray_ = nullptr;
    }
    event.Skip();  // the frame is destroyed, and with it the event loop ends
  }

  AppHandle app_;
  fs::path config_file_;
  wxWebView* web_ = nullptr;
  Tray* tray_ = nullptr;
  NoticeTracker notices_;
  bool quitting_ = false;
  bool told_where_ = false;
};

class ShellApp : public wxApp {
 public:
  // The command line is not read (main hands wx none of it), so the base class's parsing is
  // skipped.
  bool OnInit() override {
    config_file_ = config_path();
    // One copy per user. A second start hands over to the first: its window comes to the front.
    instance_ = claim_instance(config_file_);
    if (instance_.outcome == InstanceClaim::Outcome::Running) {
      const bool handed_over = platform::knock(config_file_.parent_path());
      // Without a door to knock on, the first copy is the headless agent.
      if (!handed_over) show_error(ALREADY_RUNNING_MESSAGE);
      std::fflush(nullptr);
      std::_Exit(handed_over ? 0 : 1);
    }
    // Without its web engine the window would stay empty: nothing starts.
    if (auto missing = missing_web_engine_message(); !missing.empty()) {
      show_error(missing);
      return false;
    }
#ifndef _WIN32
    wxImage::AddHandler(new wxPNGHandler);
#else
    for (int i = 1; i < argc; ++i) {
      if (argv[i] == HIDDEN_ARGUMENT) start_hidden = true;
    }
#endif
    log_ = std::make_shared<Log>(default_log_dir());
    app_ = make_app(
        config_file_,
        [this](const std::string& name, const Json& payload) {
          // Called from any thread; the page is reached from the main thread only.
          if (!pending_.put(event_message(name, payload))) return;
          CallAfter([this] {
            auto message = pending_.take();
            if (frame_ && message) frame_->deliver(*message);
          });
        },
        log_, "tallowmere");
    if (!instance_.error.empty()) {
      log_warning(*app_, "running without the one-copy lock: " + instance_.error);
    }
    app_->state->add_status_observer([this](const StatusSnapshot& status) {
      CallAfter([this, status] {
        if (frame_) frame_->on_status(status);
      });
    });

    frame_ = new MainFrame(*app_, config_file_);
    if (!frame_->has_webview()) {
      std::fputs("error while running tallowmere application: no web view available\n", stderr);
      return false;
    }
    frame_->Bind(wxEVT_DESTROY, [this](wxWindowDestroyEvent& event) {
      if (event.GetWindow() == frame_) frame_ = nullptr;
      event.Skip();
    });
    if (instance_.outcome == InstanceClaim::Outcome::First) {
      wake_ = std::make_unique<platform::WakeListener>(config_file_.parent_path(), [this] {
        CallAfter([this] {
          if (frame_) frame_->bring_to_front();
        });
      });
    }
    // Started at login: in the tray, or minimised where there is none.
    if (!start_hidden) {
      frame_->Show();
    } else if (!frame_->has_tray()) {
      frame_->Iconize(true);
      frame_->Show();
    }
    // Once the event loop runs, the workers start: sync worker, live streamer, injector.
    CallAfter([this] { start_workers(*app_); });
    return true;
  }

  // The workers have no stop signal and are not awaited: when the window is gone, the process ends.
  int OnRun() override {
    int code = wxApp::OnRun();
    std::fflush(nullptr);
    std::_Exit(code);
  }

  // Set from the command line before the application starts.
  static inline bool start_hidden = false;

 private:
  fs::path config_file_;
  InstanceClaim instance_;
  std::unique_ptr<platform::WakeListener> wake_;
  std::shared_ptr<Log> log_;
  PendingEvent pending_;
  std::optional<AppHandle> app_;
  MainFrame* frame_ = nullptr;
};

}  // namespace
}  // namespace tallowmere::shell

#ifdef _WIN32
// wxWidgets' WinMain; the base class's command-line parsing is skipped in OnInit.
wxIMPLEMENT_APP(tallowmere::shell::ShellApp);
#else
wxIMPLEMENT_APP_NO_MAIN(tallowmere::shell::ShellApp);

int main(int count, char** argv) {
  for (int i = 1; i < count; ++i) {
    if (std::string_view(argv[i]) == tallowmere::HIDDEN_ARGUMENT) {
      tallowmere::shell::ShellApp::start_hidden = true;
    }
  }
  tallowmere::shell::prepare_web_engine();
  // Neither wxWidgets nor the toolkit gets the arguments (GTK would read options of its own).
  int argc = 1;
  char* args[] = {argv[0], nullptr};
  return wxEntry(argc, args);
}
#endif
