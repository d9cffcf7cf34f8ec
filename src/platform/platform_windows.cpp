#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: the headers below depend on it.
#include <knownfolders.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "platform/platform.h"

namespace tallowmere::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> known_folder(const KNOWNFOLDERID& id) {
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &raw);
  std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(raw, CoTaskMemFree);
  if (FAILED(hr) || !raw) return std::nullopt;
  return fs::path(raw);
}

std::string narrow(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::optional<fs::path> image_path(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return std::nullopt;
  wchar_t buffer[32768];
  DWORD size = static_cast<DWORD>(std::size(buffer));
  BOOL ok = QueryFullProcessImageNameW(process, 0, buffer, &size);
  CloseHandle(process);
  if (!ok) return std::nullopt;
  return fs::path(std::wstring(buffer, size));
}

std::function<void()>* termination_handler = nullptr;

BOOL WINAPI on_console_event(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (termination_handler) (*termination_handler)();
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

std::optional<fs::path> roaming_app_data_dir() {
  return known_folder(FOLDERID_RoamingAppData);
}

std::optional<fs::path> local_app_data_dir() {
  return known_folder(FOLDERID_LocalAppData);
}

// The roaming folder lies in the user's profile, whose ACL already keeps other users out.
PrivateDir prepare_private_dir(const fs::path& dir, std::error_code& error) {
  fs::create_directories(dir, error);
  if (error) return PrivateDir::Failed;
  if (!fs::is_directory(fs::symlink_status(dir, error))) {
    if (!error) error = std::make_error_code(std::errc::not_a_directory);
    return PrivateDir::Failed;
  }
  return PrivateDir::Ready;
}

bool owned_by_other_user(const fs::path&) {
  return false;
}

fs::path temp_dir() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) return fs::path(L"C:\\Windows\\Temp");
  return fs::path(std::wstring(buffer, n));
}

std::optional<fs::path> home_dir() {
  return known_folder(FOLDERID_Profile);
}

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> out;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    out.push_back(ProcessInfo{narrow(entry.szExeFile),
                              image_path(entry.th32ProcessID),
                              {},
                              static_cast<long>(entry.th32ProcessID)});
  }
  CloseHandle(snapshot);
  return out;
}

std::vector<ProcessInfo> ProcessLister::operator()() {
  return list_processes();
}

// Reading how a process started serves Wine's programs; on Windows every program is native and
// its image path says all.
std::optional<ProcessStart> read_process_start(long) {
  return std::nullopt;
}

void on_termination_request(std::function<void()> handler) {
  // The console handler runs on a thread the system creates for it.
  termination_handler = new std::function<void()>(std::move(handler));
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

// No folder is watched here: a change notification cannot name the file, and one on a folder that
// is removed and made again under the same name goes quiet, so the live streamer keeps looking
// every 250 ms. Waits still end on wake().
struct FolderWatch::Impl {
  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
};

FolderWatch::FolderWatch() : impl_(std::make_unique<Impl>()) {}

FolderWatch::~FolderWatch() {
  if (impl_->wake) CloseHandle(impl_->wake);
}

bool FolderWatch::watch(const fs::path&, const std::string&) {
  return false;
}

void FolderWatch::unwatch() {}

FolderWatch::Woken FolderWatch::wait(std::chrono::milliseconds limit) {
  const DWORD wait = static_cast<DWORD>(std::min<long long>(limit.count(), INFINITE - 1));
  return WaitForSingleObject(impl_->wake, wait) == WAIT_OBJECT_0 ? Woken::Wake : Woken::Limit;
}

void FolderWatch::wake() {
  SetEvent(impl_->wake);
}

void ignore_broken_pipe() {}

}  // namespace tallowmere::platform
