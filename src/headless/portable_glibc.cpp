// The portable build runs on any glibc from 2.34 on, but it is linked here against a newer one.
// Two functions of the static runtime libraries would tie it to the newer glibc: libgcc's unwinder
// asks _dl_find_object (glibc 2.35) for the unwind tables of the code an exception passes through,
// and libstdc++'s std::random_device may draw from arc4random (glibc 2.36). The program carries
// both itself, built on what every glibc has; a definition in the program comes before the C
// library's.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <link.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

struct Search {
  std::uintptr_t address;
  dl_find_object* result;
  bool found;
};

int find_in_object(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  std::uintptr_t lowest = UINTPTR_MAX;
  std::uintptr_t highest = 0;
  bool inside = false;
  void* eh_frame = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD) {
      std::uintptr_t end = start + segment.p_memsz;
      if (search->address >= start && search->address < end) inside = true;
      if (start < lowest) lowest = start;
      if (end > highest) highest = end;
    } else if (segment.p_type == PT_GNU_EH_FRAME) {
      eh_frame = reinterpret_cast<void*>(start);
    }
  }
  if (!inside) return 0;
  *search->result = dl_find_object{};
  search->result->dlfo_map_start = reinterpret_cast<void*>(lowest);
  search->result->dlfo_map_end = reinterpret_cast<void*>(highest);
  search->result->dlfo_eh_frame = eh_frame;
  search->found = true;
  return 1;
}

}  // namespace

extern "C" int _dl_find_object(void* address, dl_find_object* result) noexcept {
  Search search{reinterpret_cast<std::uintptr_t>(address), result, false};
  dl_iterate_phdr(find_in_object, &search);
  return search.found ? 0 : -1;
}

extern "C" std::uint32_t arc4random() noexcept {
  std::uint32_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t filled = 0;
  while (filled < sizeof value) {
    ssize_t got = getrandom(bytes + filled, sizeof value - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      std::abort();  // as glibc's own does when the kernel gives no randomness
    }
  }
  return value;
}
