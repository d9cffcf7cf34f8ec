// Edge WebView2 beneath wxWidgets on Windows. wxWidgets 3.2 runs scripts through eval(), which the
// page's content policy forbids, so scripts go to the engine's own ExecuteScript.
#include "shell/native_webview.h"

#include <wx/colour.h>
#include <wx/log.h>
#include <wx/webview.h>

#include <WebView2.h>

namespace tallowmere::shell {

const char* const web_backend = wxWebViewBackendEdge;

std::string missing_web_engine_message() {
  // The runtime is found through WebView2Loader.dll (beside the .exe), whose
  // GetAvailableCoreWebView2BrowserVersionString wxWidgets calls here. Its failure would also go
  // to wxWidgets' log, which shows a dialog of its own.
  wxLogNull no_log;
  if (wxWebView::IsBackendAvailable(wxWebViewBackendEdge)) return {};
  return "Tallowmere needs the Microsoft Edge WebView2 Runtime to show its window, and it is not "
         "installed on this computer.\n\n"
         "Install it from https://developer.microsoft.com/microsoft-edge/webview2/ and start "
         "Tallowmere again.";
}

// WebView2's settings are left as wxWidgets makes them.
void configure_view(wxWebView&) {}

void set_view_background(wxWebView&, const wxColour&) {}

bool add_message_handler(wxWebView& view, const char* name) {
  return view.AddScriptMessageHandler(name);
}

void run_page_script(wxWebView& view, const std::string& script) {
  auto* core = static_cast<ICoreWebView2*>(view.GetNativeBackend());
  if (!core) return;
  core->ExecuteScript(wxString::FromUTF8(script.data(), script.size()).wc_str(), nullptr);
}

}  // namespace tallowmere::shell
