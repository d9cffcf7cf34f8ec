#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: the headers below depend on it.
#include <knownfolders.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstddef>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <string>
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

std::optional<fs::path> local_state_dir() {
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

// ReadDirectoryChangesW on the folder, one read always pending, so the waiting thread sleeps on the
// read's event and on the wake event. A finished read is looked at only by the next wait, whose
// first act is to collect it; the read is then started again so nothing falls between two waits.
struct FolderWatch::Impl {
  static constexpr DWORD CHANGES =
      FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_FILE_NAME;

  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE read_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE folder = INVALID_HANDLE_VALUE;
  OVERLAPPED read{};
  bool pending = false;
  bool changed = false;  // seen by a read, not yet told to a wait
  fs::path dir;
  std::wstring file;
  // FILE_NOTIFY_INFORMATION records are DWORD-aligned.
  static constexpr DWORD BUFFER_BYTES = 16 * 1024;
  std::unique_ptr<DWORD[]> buffer = std::make_unique<DWORD[]>(BUFFER_BYTES / sizeof(DWORD));

  bool open(const fs::path& path) {
    folder = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    return folder != INVALID_HANDLE_VALUE;
  }

  bool arm() {
    read = OVERLAPPED{};
    read.hEvent = read_done;
    ResetEvent(read_done);
    pending = ReadDirectoryChangesW(folder, buffer.get(), BUFFER_BYTES, FALSE, CHANGES, nullptr,
                                    &read, nullptr) != 0;
    return pending;
  }

  // Ends the pending read and lets go of the folder; what was seen is dropped.
  void close() {
    if (folder == INVALID_HANDLE_VALUE) return;
    if (pending) {
      // The read writes into `buffer` and `read` until the system has finished with it.
      DWORD bytes = 0;
      CancelIoEx(folder, &read);
      GetOverlappedResult(folder, &read, &bytes, TRUE);
      pending = false;
    }
    CloseHandle(folder);
    folder = INVALID_HANDLE_VALUE;
    dir.clear();
    file.clear();
    changed = false;
  }

  // The watch has ended under us (the folder went away, or cannot be read): the caller is told of
  // a change and looks again, and the next watch() opens the folder afresh, if it is there.
  void lose() {
    close();
    changed = true;
  }

  bool names_file(const FILE_NOTIFY_INFORMATION& record) const {
    const int length = static_cast<int>(record.FileNameLength / sizeof(WCHAR));
    return CompareStringOrdinal(record.FileName, length, file.data(), static_cast<int>(file.size()),
                                TRUE) == CSTR_EQUAL;
  }

  // Takes in a finished read, if there is one, and starts the next.
  void collect() {
    if (!pending) return;
    DWORD bytes = 0;
    if (!GetOverlappedResult(folder, &read, &bytes, FALSE)) {
      const DWORD error = GetLastError();
      if (error == ERROR_IO_INCOMPLETE) return;
      pending = false;
      // Too many changes for the buffer: which files they touched is unknown.
      if (error != ERROR_NOTIFY_ENUM_DIR) return lose();
      changed = true;
    } else {
      pending = false;
      // No records at all means the same overflow.
      if (bytes == 0) changed = true;
      const auto* at = reinterpret_cast<const std::byte*>(buffer.get());
      const auto* end = at + bytes;
      while (bytes > 0 && at < end) {
        const auto& record = *reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(at);
        if (names_file(record)) changed = true;
        if (record.NextEntryOffset == 0) break;
        at += record.NextEntryOffset;
      }
    }
    if (!arm()) lose();
  }
};

FolderWatch::FolderWatch() : impl_(std::make_unique<Impl>()) {}

FolderWatch::~FolderWatch() {
  impl_->close();
  if (impl_->wake) CloseHandle(impl_->wake);
  if (impl_->read_done) CloseHandle(impl_->read_done);
}

bool FolderWatch::watch(const fs::path& dir, const std::string& file_name) {
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, file_name.data(),
                                         static_cast<int>(file_name.size()), nullptr, 0);
  std::wstring file(static_cast<std::size_t>(std::max(length, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, file_name.data(),
                      static_cast<int>(file_name.size()), file.data(), length);
  if (impl_->folder != INVALID_HANDLE_VALUE && impl_->dir == dir && impl_->file == file) {
    return true;
  }
  unwatch();
  if (!impl_->read_done || file.empty() || !impl_->open(dir)) return false;
  // A file opens here too, and fails only at the read.
  if (!impl_->arm()) {
    impl_->close();
    return false;
  }
  impl_->dir = dir;
  impl_->file = std::move(file);
  return true;
}

void FolderWatch::unwatch() {
  impl_->close();
  impl_->changed = false;
}

FolderWatch::Woken FolderWatch::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    impl_->collect();
    if (impl_->changed) {
      impl_->changed = false;
      return Woken::Change;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const DWORD wait = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, INFINITE - 1));
    // The read first: when both are signalled a change wins, and the wake stays for the next wait.
    const HANDLE events[2] = {impl_->read_done, impl_->wake};
    const DWORD n = impl_->pending ? 2 : 1;
    const DWORD woken =
        WaitForMultipleObjects(n, impl_->pending ? events : events + 1, FALSE, wait);
    if (woken == WAIT_OBJECT_0 + n - 1) return Woken::Wake;
    if (woken == WAIT_TIMEOUT && left.count() <= 0) return Woken::Limit;
    if (woken == WAIT_FAILED) return Woken::Limit;
  }
}

void FolderWatch::wake() {
  SetEvent(impl_->wake);
}

void ignore_broken_pipe() {}

std::string system_name() {
  // GetVersionEx answers as the manifest allows; ntdll tells the truth.
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto get = ntdll ? reinterpret_cast<GetVersion>(
                         reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                   : nullptr;
  if (!get || get(&info) != 0) return "Windows";
  std::string name = "Windows " + std::to_string(info.dwMajorVersion) + "." +
                     std::to_string(info.dwMinorVersion) + "." + std::to_string(info.dwBuildNumber);
  // Wine says so, for whoever reads a log from a Wine prefix.
  if (ntdll && GetProcAddress(ntdll, "wine_get_version")) name += " (Wine)";
  return name;
}

std::optional<fs::path> executable_path() {
  std::wstring buffer(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n == 0 || n >= buffer.size()) return std::nullopt;
  buffer.resize(n);
  return fs::path(buffer);
}

namespace {

std::string system_message(DWORD code) {
  wchar_t* text = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = text ? narrow(text) : std::string();
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  return out + " (os error " + std::to_string(code) + ")";
}

}  // namespace

InstanceLock::InstanceLock(const fs::path& file) {
  // No sharing: a second open fails until the holder's handle closes, which the system does
  // when the holder ends.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    handle_ = reinterpret_cast<std::intptr_t>(h);
    state_ = State::Held;
    return;
  }
  const DWORD e = GetLastError();
  if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION) {
    state_ = State::Busy;
  } else {
    error_ = system_message(e);
  }
}

InstanceLock::~InstanceLock() {
  if (state_ == State::Held) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

namespace {

// An event in the user's own session namespace, one per settings folder, so that sandboxes with
// folders of their own do not meet.
std::wstring wake_event_name(const fs::path& dir) {
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a over the folder's name, case-folded
  for (wchar_t c : dir.wstring()) {
    hash ^= static_cast<std::uint64_t>(towlower(c));
    hash *= 1099511628211ull;
  }
  wchar_t text[17];
  std::swprintf(text, 17, L"%016llx", static_cast<unsigned long long>(hash));
  return L"Local\\tallowmere-wake-" + std::wstring(text);
}

}  // namespace

struct WakeListener::Impl {
  HANDLE event = nullptr;
  HANDLE stop = nullptr;
  std::thread thread;
};

WakeListener::WakeListener(const fs::path& dir, std::function<void()> on_wake)
    : impl_(std::make_unique<Impl>()) {
  impl_->event = CreateEventW(nullptr, FALSE, FALSE, wake_event_name(dir).c_str());
  if (!impl_->event) return;
  impl_->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  impl_->thread =
      std::thread([event = impl_->event, stop = impl_->stop, on_wake = std::move(on_wake)] {
        HANDLE handles[2] = {event, stop};
        while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0) on_wake();
      });
}

WakeListener::~WakeListener() {
  if (impl_->thread.joinable()) {
    SetEvent(impl_->stop);
    impl_->thread.join();
  }
  if (impl_->stop) CloseHandle(impl_->stop);
  if (impl_->event) CloseHandle(impl_->event);
}

bool WakeListener::listening() const {
  return impl_->event != nullptr;
}

bool knock(const fs::path& dir) {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, wake_event_name(dir).c_str());
  if (!event) return false;
  const bool ok = SetEvent(event) != 0;
  CloseHandle(event);
  return ok;
}

namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* APPROVED_KEY =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr const wchar_t* RUN_VALUE = L"Tallowmere";

std::wstring widen(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

}  // namespace

bool start_at_login_registered() {
  DWORD type = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, RUN_VALUE, RRF_RT_REG_SZ | RRF_NOEXPAND, &type,
                   nullptr, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  // Task Manager's switch: the first byte is even while enabled, odd once the user disabled it.
  BYTE approved[12] = {};
  DWORD size = sizeof approved;
  if (RegGetValueW(HKEY_CURRENT_USER, APPROVED_KEY, RUN_VALUE, RRF_RT_REG_BINARY, nullptr, approved,
                   &size) == ERROR_SUCCESS &&
      size > 0) {
    return (approved[0] & 1) == 0;
  }
  return true;
}

bool register_start_at_login(const fs::path& program, const std::string& arguments,
                             std::string& error) {
  std::wstring command = L"\"" + program.wstring() + L"\"";
  if (!arguments.empty()) command += L" " + widen(arguments);
  LSTATUS r = RegSetKeyValueW(HKEY_CURRENT_USER, RUN_KEY, RUN_VALUE, REG_SZ, command.c_str(),
                              static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  if (r != ERROR_SUCCESS) {
    error = system_message(static_cast<DWORD>(r));
    return false;
  }
  // Turning it on here overrides an earlier "disabled" in the system's settings.
  (void)RegDeleteKeyValueW(HKEY_CURRENT_USER, APPROVED_KEY, RUN_VALUE);
  return true;
}

bool unregister_start_at_login(std::string& error) {
  (void)RegDeleteKeyValueW(HKEY_CURRENT_USER, APPROVED_KEY, RUN_VALUE);
  LSTATUS r = RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, RUN_VALUE);
  if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) {
    error = system_message(static_cast<DWORD>(r));
    return false;
  }
  return true;
}

}  // namespace tallowmere::platform
