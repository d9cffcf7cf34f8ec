// The Windows platform layer for real: known folders, the process list with full image paths,
// and the console's Ctrl+C handler.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/sandbox.h"

namespace tallowmere {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class PlatformWindowsTest : public test::Sandbox {};

TEST_F(PlatformWindowsTest, KnownFoldersAreTheUsersOwn) {
  EXPECT_EQ(platform::roaming_app_data_dir(), roaming());
  EXPECT_EQ(platform::local_app_data_dir(), local());
  // Both sides are made canonical, since one folder can be spelled in several ways, such as with a
  // short 8.3 name.
  EXPECT_EQ(fs::weakly_canonical(platform::temp_dir()), fs::weakly_canonical(root() / "tmp"));
}

// A null module means the running program. The buffer has room for the longest path Windows
// allows, and the returned count leaves out the terminator, so the string is built from exactly n
// characters.
fs::path own_image() {
  wchar_t buffer[32768];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  return fs::path(std::wstring(buffer, n));
}

// A process started from a copy of the stand-in game under the game's own name.
class GameProcess {
 public:
  // Starts the program with its input on a pipe whose write end stays here. The child lives as
  // long as that end is open, which gives the destructor a way to end it without killing it.
  explicit GameProcess(const fs::path& exe) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr;
    CreatePipe(&read_end, &stdin_, &inherit, 0);
    // CreatePipe made both ends inheritable. The child must not inherit the write end: holding a
    // copy itself, it would never see its input end.
    SetHandleInformation(stdin_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = read_end;
    start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // Quoted because the path has spaces in it, as in "Baldurs Gate 3". CreateProcessW may write
    // into the command line, so it gets a string of its own.
    std::wstring command = L"\"" + exe.wstring() + L"\"";
    started_ = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                              nullptr, &start, &info_);
    // The child has its own copy of the read end by now; this one is of no more use, whether or
    // not the start worked.
    CloseHandle(read_end);
  }
  ~GameProcess() {
    CloseHandle(stdin_);  // the stand-in ends when its input does
    if (started_) {
      // Ten seconds to end by itself, then it is killed. Windows will not delete the file of a
      // running program, so the copied image could not be removed while it ran.
      if (WaitForSingleObject(info_.hProcess, 10000) != WAIT_OBJECT_0) {
        TerminateProcess(info_.hProcess, 1);
      }
      CloseHandle(info_.hProcess);
      CloseHandle(info_.hThread);
    }
  }
  bool started() const { return started_; }

 private:
  HANDLE stdin_ = nullptr;
  // Its handles are only valid, and only closed, when started_ is true.
  PROCESS_INFORMATION info_{};
  bool started_ = false;
};

TEST_F(PlatformWindowsTest, ProcessListHasNamesAndFullImagePaths) {
  const fs::path bin = root() / "Baldurs Gate 3" / "bin";
  fs::create_directories(bin);
  fs::copy_file(fs::path(TALLOWMERE_FAKE_GAME_PATH), bin / "bg3_dx11.exe");
  GameProcess game(bin / "bg3_dx11.exe");
  ASSERT_TRUE(game.started());

  const fs::path self = own_image();
  bool found_self = false;
  bool found_game = false;
  for (const auto& p : platform::list_processes()) {
    // Other processes may share this program's name, so one match on the path is enough and a
    // later mismatch does not undo it.
    if (p.name == self.filename().string()) found_self = found_self || p.exe_path == self;
    if (p.name == "bg3_dx11.exe") {
      found_game = true;
      // The path is optional in the list, so it is asserted before the next line reads through it.
      ASSERT_TRUE(p.exe_path);
      EXPECT_EQ(fs::weakly_canonical(*p.exe_path), fs::weakly_canonical(bin / "bg3_dx11.exe"));
    }
  }
  EXPECT_TRUE(found_self);
  EXPECT_TRUE(found_game);
}

// The user's Run value, as Windows and the installer's uninstaller see it.
std::optional<std::wstring> run_value() {
  wchar_t buffer[4096];
  DWORD size = sizeof buffer;
  // RRF_RT_REG_SZ accepts only a string value and makes sure it is terminated, which building the
  // result from the bare buffer needs. The size is in bytes, not characters. Any failure, not just
  // a missing value, comes back as nullopt.
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                   L"Tallowmere", RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

TEST_F(PlatformWindowsTest, StartAtLoginIsTheRunValueUnlessTheUserDisabledIt) {
  std::string error;
  const fs::path program = root() / "Programs" / "Tallowmere" / "tallowmere.exe";
  ASSERT_TRUE(platform::register_start_at_login(program, "--hidden", error)) << error;
  EXPECT_EQ(run_value(), L"\"" + program.wstring() + L"\" --hidden");
  EXPECT_TRUE(platform::start_at_login_registered());

  // Task Manager's "Disable": the StartupApproved entry's first byte turns odd.
  const BYTE disabled[12] = {3};
  // Only the approval entry changes here; the Run value stays as it was, so the next check fails
  // unless the platform layer reads both.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER,
                            L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\"
                            L"StartupApproved\\Run",
                            L"Tallowmere", REG_BINARY, disabled, sizeof disabled),
            ERROR_SUCCESS);
  EXPECT_FALSE(platform::start_at_login_registered()) << "disabled in the system's settings";
  ASSERT_TRUE(platform::register_start_at_login(program, "--hidden", error)) << error;
  EXPECT_TRUE(platform::start_at_login_registered()) << "turning it on again enables it";

  ASSERT_TRUE(platform::unregister_start_at_login(error)) << error;
  EXPECT_FALSE(run_value());
  EXPECT_FALSE(platform::start_at_login_registered());
  EXPECT_TRUE(platform::unregister_start_at_login(error)) << "none there is no error";
}

TEST(PlatformWindowsConsoleTest, CtrlCReachesTheHandlerOnItsOwnThread) {
  // The handler stays installed for the rest of the run, so what it touches must outlive the test.
  static std::atomic<bool> called{false};
  static std::atomic<DWORD> thread{0};
  platform::on_termination_request([] {
    // Stored before called is set, so once the test sees called, the thread id is there to
    // compare.
    thread = GetCurrentThreadId();
    called = true;
  });
  // Group 0 sends the event to the processes that share this console, this one among them. Windows
  // then runs the handler on a thread it makes for it.
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    GTEST_SKIP() << "this process has no console to send Ctrl+C to (error " << GetLastError()
                 << ")";
  }
  // Up to 500 * 20 ms, ten seconds, and it stops as soon as the handler has run.
  for (int i = 0; i < 500 && !called; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(called);
  EXPECT_NE(thread.load(), GetCurrentThreadId());
}

}  // namespace
}  // namespace tallowmere
