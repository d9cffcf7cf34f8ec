// Watches a window on an X server from outside and prints, in ms since START_MS (the Unix time
// in ms at which the watched program was started), what a player would see and when:
//   shown MS          the window is mapped and viewable
//   drawn MS          something other than the background is drawn in it (the page's first paint)
//   height MS H       the window's height became H (one line per change)
//   lit MS            more than LIT_MIN pixels are the lit check's green
// and, on exit, "light MS N" for the longest stretch of a mostly light window (a white flash, N
// samples). Ends at the first "lit" or after the timeout (exit status 1).
//
//   window_probe TITLE START_MS [TIMEOUT_MS]
//
// The window's pixels are read with XGetImage every few ms, which costs far less than a
// screenshot program and so shifts neither the moments nor the watched program's share of the CPU
// much; each moment is the time at which the image that showed it was read.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr int LIT_MIN = 40;
constexpr auto POLL = std::chrono::milliseconds(10);

struct Rgb {
  int r, g, b;
};
constexpr Rgb LIT_GREEN{0x48, 0xc7, 0x6d};
constexpr Rgb BACKGROUND{0x07, 0x0a, 0x14};

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Within `fuzz` (a fraction of full scale) of `want`, as ImageMagick's -fuzz measures it.
bool near(Rgb pixel, Rgb want, double fuzz) {
  double dr = pixel.r - want.r, dg = pixel.g - want.g, db = pixel.b - want.b;
  return std::sqrt((dr * dr + dg * dg + db * db) / 3.0) <= fuzz * 255.0;
}

Window find_named(Display* display, Window root, const char* title) {
  Window parent, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      if (std::strcmp(name, title) == 0) found = children[i];
      XFree(name);
    }
    if (!found) found = find_named(display, children[i], title);
  }
  if (children) XFree(children);
  return found;
}

struct Counts {
  int lit = 0;
  int drawn = 0;
  int light = 0;
  int total = 0;
};

Counts count(XImage* image) {
  Counts counts;
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      unsigned long value = XGetPixel(image, x, y);
      Rgb pixel{static_cast<int>((value & image->red_mask) >> 16),
                static_cast<int>((value & image->green_mask) >> 8),
                static_cast<int>(value & image->blue_mask)};
      ++counts.total;
      if (near(pixel, LIT_GREEN, 0.07)) ++counts.lit;
      if (!near(pixel, BACKGROUND, 0.05)) ++counts.drawn;
      if (pixel.r > 0xd0 && pixel.g > 0xd0 && pixel.b > 0xd0) ++counts.light;
    }
  }
  return counts;
}

int ignore_errors(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TITLE START_MS [TIMEOUT_MS]\n", argv[0]);
    return 2;
  }
  const char* title = argv[1];
  const long long start = std::atoll(argv[2]);
  const long long timeout = argc > 3 ? std::atoll(argv[3]) : 30000;
  // The X server may still be setting up when it has reported its display number.
  Display* display = nullptr;
  for (int attempt = 0; attempt < 100 && !(display = XOpenDisplay(nullptr)); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!display) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  // The window may go away between two requests.
  XSetErrorHandler(ignore_errors);
  Window root = DefaultRootWindow(display);

  Window window = 0;
  bool shown = false, drawn = false;
  int height = -1;
  long long light_from = -1, light_longest = 0;
  int light_samples = 0, light_samples_longest = 0;
  while (now_ms() - start < timeout) {
    std::this_thread::sleep_for(POLL);
    if (!window) window = find_named(display, root, title);
    if (!window) continue;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) continue;
    long long at = now_ms() - start;
    if (attributes.height != height) {
      height = attributes.height;
      std::printf("height %lld %d\n", at, height);
    }
    if (attributes.map_state != IsViewable) continue;
    if (!shown) {
      shown = true;
      std::printf("shown %lld\n", at);
    }
    XImage* image =
        XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) continue;
    at = now_ms() - start;
    Counts counts = count(image);
    XDestroyImage(image);
    if (!drawn && counts.drawn > LIT_MIN) {
      drawn = true;
      std::printf("drawn %lld\n", at);
    }
    if (counts.light * 2 > counts.total) {
      if (light_from < 0) light_from = at, light_samples = 0;
      ++light_samples;
      if (at - light_from >= light_longest) {
        light_longest = at - light_from;
        light_samples_longest = light_samples;
      }
    } else {
      light_from = -1;
    }
    if (counts.lit > LIT_MIN) {
      std::printf("lit %lld\nlight %lld %d\n", at, light_longest, light_samples_longest);
      return 0;
    }
    std::fflush(stdout);
  }
  std::printf("light %lld %d\n", light_longest, light_samples_longest);
  return 1;
}
