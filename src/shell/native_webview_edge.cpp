// Edge WebView2 beneath wxWidgets on Windows. wxWidgets 3.2 runs scripts through eval(), which the
// page's content policy forbids, so scripts go to the engine's own ExecuteScript.
#include "shell/native_webview.h"

#include <wx/colour.h>
#include <wx/webview.h>

#include <WebView2.h>

namespace tallowmere::shell {

// WebView2's settings are left as wxWidgets makes them.
void configure_view(wxWebView&) {}

void set_view_background(wxWebView&, const wxColour&) {}

void run_page_script(wxWebView& view, const std::string& script) {
  auto* core = static_cast<ICoreWebView2*>(view.GetNativeBackend());
  if (!core) return;
  core->ExecuteScript(wxString::FromUTF8(script.data(), script.size()).wc_str(), nullptr);
}

}  // namespace tallowmere::shell
