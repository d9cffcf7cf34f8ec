// What the shell needs from the web engine beneath wxWebView that wxWidgets 3.2 does not offer.
// One source file per engine: native_webview_webkit.cpp (WebKitGTK), native_webview_edge.cpp.
#pragma once

#include <string>
#include <string_view>

class wxColour;
class wxWebView;

namespace tallowmere::shell {

// Before the first load: lets the page's origin (the custom scheme) fetch its module script and
// fonts, which the engine requests in CORS mode, and paints the view in the page's background.
void prepare_native_webview(wxWebView& view, std::string_view scheme, const wxColour& background);

// Runs a script in the page without a result.
void run_page_script(wxWebView& view, const std::string& script);

}  // namespace tallowmere::shell
