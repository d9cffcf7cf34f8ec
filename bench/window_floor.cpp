// The floor under the window's memory: a bare web view in a frame of the window's size, with the
// window's own engine settings (the same functions set them), showing one line of text. What the
// window holds above this is its own share: the page, the bridge, the agent and the tray.
// window_startup.sh runs it as it runs the window and sums the same processes.
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/webview.h>

#include "shell/native_webview.h"

namespace {

class FloorApp : public wxApp {
 public:
  bool OnInit() override {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Floor", wxDefaultPosition, wxSize(440, 629));
    auto* view = wxWebView::New(frame, wxID_ANY, wxWebViewDefaultURLStr, wxDefaultPosition,
                                wxDefaultSize, tallowmere::shell::web_backend);
    if (!view) return false;
    tallowmere::shell::configure_view(*view);
    view->SetPage("<html><body><p>floor</p></body></html>", "");
    frame->Show();
    return true;
  }
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(FloorApp);

int main(int argc, char** argv) {
  tallowmere::shell::prepare_web_engine();
  return wxEntry(argc, argv);
}
