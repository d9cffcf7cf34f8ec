// What the shell needs from the web engine beneath wxWebView that wxWidgets 3.2 does not offer.
// One source file per engine: native_webview_webkit.cpp (WebKitGTK), native_webview_edge.cpp.
#pragma once

#include <string>

class wxColour;
class wxWebView;

namespace tallowmere::shell {

#ifndef _WIN32
// Engine choices that WebKitGTK and GTK take from the environment: drawing without accelerated
// compositing, which under a software GL stack loads LLVM and keeps its buffers (about half the
// window's memory) for a page without animation; no GL in GDK, which the window never uses; and
// no GL driver loaded in this process for the engine's DMA-BUF renderer or its question for a
// GPU that is not there. A choice the user made in the environment stays. Called first thing in
// main, before any thread exists.
void prepare_web_engine();
#endif

// The wxWebView backend the window asks for. On Windows it is Edge (WebView2) and nothing else:
// the page needs a current engine, never the old Internet Explorer control.
extern const char* const web_backend;

// When the web engine cannot run on this computer, what the user is told: which engine to install
// and where from. Empty when it can run.
std::string missing_web_engine_message();

// Before the page loads: no caches for a page served from memory, and the engine's features the
// page does not use turned off.
void configure_view(wxWebView& view);

// Paints the view in the page's background until the page draws, instead of the engine's white.
void set_view_background(wxWebView& view, const wxColour& background);

// Makes window.<name>.postMessage(text) in every document hand `text` to the view as a
// wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED event. Unlike wxWebView::AddScriptMessageHandler on
// WebKitGTK, it does not wait for the web process to run a script in the blank page before the
// page's own load can start.
bool add_message_handler(wxWebView& view, const char* name);

// Runs a script in the page without a result.
void run_page_script(wxWebView& view, const std::string& script);

}  // namespace tallowmere::shell
