// WebKitGTK beneath wxWebView. wxWidgets 3.2 links the engine but exposes neither its script call
// without eval() (which the page's content policy forbids) nor the view's background colour, so
// the few engine functions used here are looked up in the already loaded library. Without the
// development headers the prototypes are declared here, from the engine's public API.
#include "shell/native_webview.h"

#include <wx/colour.h>
#include <wx/webview.h>

#include <dlfcn.h>

namespace tallowmere::shell {

namespace {

struct WebKitWebView;
struct GCancellable;
using GAsyncReadyCallback = void (*)(void*, void*, void*);
struct GdkRGBA {
  double red, green, blue, alpha;
};

// webkit_web_view_evaluate_javascript (WebKitGTK 2.40) and its older form run_javascript.
using EvaluateJavascript = void (*)(WebKitWebView*, const char* script, long length,
                                    const char* world_name, const char* source_uri, GCancellable*,
                                    GAsyncReadyCallback, void*);
using RunJavascript = void (*)(WebKitWebView*, const char* script, GCancellable*,
                               GAsyncReadyCallback, void*);
using SetBackgroundColor = void (*)(WebKitWebView*, const GdkRGBA*);

template <typename F>
F engine_function(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

WebKitWebView* native_view(wxWebView& view) {
  return static_cast<WebKitWebView*>(view.GetNativeBackend());
}

}  // namespace

void set_view_background(wxWebView& view, const wxColour& background) {
  static const auto set_background =
      engine_function<SetBackgroundColor>("webkit_web_view_set_background_color");
  if (!set_background || !native_view(view)) return;
  GdkRGBA rgba{background.Red() / 255.0, background.Green() / 255.0, background.Blue() / 255.0,
               1.0};
  set_background(native_view(view), &rgba);
}

void run_page_script(wxWebView& view, const std::string& script) {
  static const auto evaluate =
      engine_function<EvaluateJavascript>("webkit_web_view_evaluate_javascript");
  static const auto run = engine_function<RunJavascript>("webkit_web_view_run_javascript");
  WebKitWebView* web_view = native_view(view);
  if (!web_view) return;
  // No callback: nothing is waited for, and a page that is still loading just misses the message.
  if (evaluate) {
    evaluate(web_view, script.data(), static_cast<long>(script.size()), nullptr, nullptr, nullptr,
             nullptr, nullptr);
  } else if (run) {
    run(web_view, script.c_str(), nullptr, nullptr, nullptr);
  }
}

}  // namespace tallowmere::shell
