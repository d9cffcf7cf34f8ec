// WebKitGTK beneath wxWebView. wxWidgets 3.2 links the engine but exposes neither its script call
// without eval() (which the page's content policy forbids) nor the view's background colour, so
// the few engine functions used here are looked up in the already loaded library. Without the
// development headers the prototypes are declared here, from the engine's public API.
#include "shell/native_webview.h"

#include <wx/colour.h>
#include <wx/webview.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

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

struct WebKitSettings;
using gboolean = int;

WebKitWebView* native_view(wxWebView& view) {
  return static_cast<WebKitWebView*>(view.GetNativeBackend());
}

// A GPU the engine could render with shows up as a DRM render node.
bool has_render_node() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace

const char* const web_backend = wxWebViewBackendWebKit;

// WebKitGTK is linked into the program: when it is missing, the program does not start at all.
std::string missing_web_engine_message() {
  return {};
}

void prepare_web_engine() {
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  // GDK would load the GL driver while it opens the display and query every visual through it,
  // which delays the web view (and so the page) by about 0.1 s; the window draws nothing with GL.
  setenv("GDK_GL", "disable", 0);
  // Without compositing the page is painted in memory and handed over as a bitmap, so nothing in
  // this process draws with OpenGL either. Yet the engine asks EGL for its DMA-BUF formats and for
  // the GPU's render node, and either question loads the system's GL driver here, which brings in
  // LLVM: about 20 MB, of which 8 MB are its own relocated pages. The DMA-BUF renderer is off.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // Where there is no render node, EGL can only answer "none" to the engine's question: a device
  // that is not one gives the same answer without asking it. Where there is a GPU, the engine
  // finds its node itself.
  if (!has_render_node()) setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null", 0);
  // The page's script is a few kilobytes run on a click or a status: the interpreter is quick
  // enough, and without the JIT the web process keeps about 10 MB less (its code and its pools).
  // The web process inherits the setting with the environment.
  setenv("JSC_useJIT", "0", 0);
}

void configure_view(wxWebView& view) {
  WebKitWebView* web_view = native_view(view);
  static const auto get_settings =
      engine_function<WebKitSettings* (*)(WebKitWebView*)>("webkit_web_view_get_settings");
  // The engine's cache model stays the default: the "document viewer" model turns the memory cache
  // off, and then every font the page preloads is fetched a second time for its @font-face rule,
  // which holds the first paint back by about 0.1 s. For one page the other models keep no more
  // memory.
  if (!web_view || !get_settings) return;
  WebKitSettings* settings = get_settings(web_view);
  // Features the page never uses: no back-forward cache (it never navigates), no media, no
  // WebGL, no web storage.
  for (const char* setter :
       {"webkit_settings_set_enable_page_cache", "webkit_settings_set_enable_webgl",
        "webkit_settings_set_enable_webaudio", "webkit_settings_set_enable_media",
        "webkit_settings_set_enable_media_stream", "webkit_settings_set_enable_mediasource",
        "webkit_settings_set_enable_encrypted_media", "webkit_settings_set_enable_html5_database",
        "webkit_settings_set_enable_html5_local_storage"}) {
    if (auto set = engine_function<void (*)(WebKitSettings*, gboolean)>(setter)) set(settings, 0);
  }
}

void set_view_background(wxWebView& view, const wxColour& background) {
  static const auto set_background =
      engine_function<SetBackgroundColor>("webkit_web_view_set_background_color");
  if (!set_background || !native_view(view)) return;
  GdkRGBA rgba{background.Red() / 255.0, background.Green() / 255.0, background.Blue() / 255.0,
               1.0};
  set_background(native_view(view), &rgba);
}

namespace {

struct WebKitUserContentManager;
struct WebKitJavascriptResult;
struct JSCValue;

// A message the page posted: handed to the view as wxWidgets' own handler would, with the text
// as it was posted (a value that is not a string as JSON).
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, void* data) {
  static const auto get_value = engine_function<JSCValue* (*)(WebKitJavascriptResult*)>(
      "webkit_javascript_result_get_js_value");
  static const auto is_string = engine_function<gboolean (*)(JSCValue*)>("jsc_value_is_string");
  static const auto to_string = engine_function<char* (*)(JSCValue*)>("jsc_value_to_string");
  static const auto to_json = engine_function<char* (*)(JSCValue*, unsigned)>("jsc_value_to_json");
  static const auto release = engine_function<void (*)(void*)>("g_free");
  auto* view = static_cast<wxWebView*>(data);
  wxWebViewEvent event(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED, view->GetId(), wxString(),
                       wxString());
  if (JSCValue* value = get_value ? get_value(result) : nullptr) {
    char* text = is_string(value) ? to_string(value) : to_json(value, 0);
    if (text) event.SetString(wxString::FromUTF8(text));
    if (release) release(text);
  }
  view->HandleWindowEvent(event);
}

}  // namespace

bool add_message_handler(wxWebView& view, const char* name) {
  static const auto get_manager = engine_function<WebKitUserContentManager* (*)(WebKitWebView*)>(
      "webkit_web_view_get_user_content_manager");
  static const auto register_handler =
      engine_function<gboolean (*)(WebKitUserContentManager*, const char*)>(
          "webkit_user_content_manager_register_script_message_handler");
  static const auto connect =
      engine_function<unsigned long (*)(void*, const char*, void (*)(), void*, void*, int)>(
          "g_signal_connect_data");
  WebKitWebView* web_view = native_view(view);
  if (!web_view || !get_manager || !register_handler || !connect) return false;
  WebKitUserContentManager* manager = get_manager(web_view);
  const std::string signal = std::string("script-message-received::") + name;
  connect(manager, signal.c_str(), reinterpret_cast<void (*)()>(&on_script_message), &view, nullptr,
          0);
  if (!register_handler(manager, name)) return false;
  const std::string alias =
      std::string("window.") + name + " = window.webkit.messageHandlers." + name + ";";
  return view.AddUserScript(alias, wxWEBVIEW_INJECT_AT_DOCUMENT_START);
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
