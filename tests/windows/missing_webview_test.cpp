// The window program where the Edge WebView2 runtime is missing, as under Wine: it must name the
// runtime to install and where to get it, then end with a failure, instead of opening an empty
// window or crashing. The message box's text reaches the test through
// TALLOWMERE_TEST_MESSAGE_FILE.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "support/sandbox.h"

namespace tallowmere {
namespace {

namespace fs = std::filesystem;

struct Setup {
  const char* name;
  // Whether WebView2Loader.dll lies beside the program (as installed); without it wxWidgets cannot
  // even ask for the runtime.
  bool with_loader;
};

void PrintTo(const Setup& setup, std::ostream* out) {
  *out << setup.name;
}

class MissingWebViewTest : public test::Sandbox, public ::testing::WithParamInterface<Setup> {
 protected:
  void TearDown() override {
    SetEnvironmentVariableW(L"TALLOWMERE_TEST_MESSAGE_FILE", nullptr);
    test::Sandbox::TearDown();
  }
};

struct Outcome {
  bool ended = false;
  DWORD exit_code = 0;
};

// Starts the program as a user would (no arguments) and waits for its end. One that is still
// running after two minutes waits for something (a click) and is stopped.
Outcome run(const fs::path& exe) {
  STARTUPINFOW start{};
  start.cb = sizeof start;
  PROCESS_INFORMATION info{};
  std::wstring command = L"\"" + exe.wstring() + L"\"";
  if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      exe.parent_path().c_str(), &start, &info)) {
    ADD_FAILURE() << "cannot start " << exe << " (os error " << GetLastError() << ")";
    return {};
  }
  Outcome outcome;
  outcome.ended = WaitForSingleObject(info.hProcess, 120000) == WAIT_OBJECT_0;
  if (!outcome.ended) TerminateProcess(info.hProcess, 0);
  GetExitCodeProcess(info.hProcess, &outcome.exit_code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return outcome;
}

TEST_P(MissingWebViewTest, SaysWhichRuntimeToInstallAndFails) {
  const fs::path built = fs::path(TALLOWMERE_WINDOW_PATH);
  const fs::path loader = built.parent_path() / "WebView2Loader.dll";
  ASSERT_TRUE(fs::exists(loader)) << "the build puts the loader beside the program";
  const fs::path folder = root() / "program";
  fs::create_directories(folder);
  fs::copy_file(built, folder / "tallowmere.exe");
  if (GetParam().with_loader) fs::copy_file(loader, folder / "WebView2Loader.dll");

  const fs::path message_file = root() / "message.txt";
  SetEnvironmentVariableW(L"TALLOWMERE_TEST_MESSAGE_FILE", message_file.c_str());
  const Outcome outcome = run(folder / "tallowmere.exe");

  ASSERT_TRUE(outcome.ended) << "the program did not end";
  EXPECT_NE(outcome.exit_code, 0u);
  ASSERT_TRUE(fs::exists(message_file)) << "no message for the user";
  const std::string message = slurp(message_file);
  EXPECT_NE(message.find("Microsoft Edge WebView2 Runtime"), std::string::npos) << message;
  EXPECT_NE(message.find("https://developer.microsoft.com/microsoft-edge/webview2/"),
            std::string::npos)
      << message;
}

INSTANTIATE_TEST_SUITE_P(Setups, MissingWebViewTest,
                         ::testing::Values(Setup{"InstalledWithItsLoader", true},
                                           Setup{"WithoutItsLoader", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tallowmere
