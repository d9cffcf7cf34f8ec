// The game's executable as the Wine tests run it: a Windows console program that stays until its
// standard input ends, so it goes away with the test that started it.
#include <windows.h>

int main() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char buffer[256];
  DWORD n = 0;
  while (ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) {
  }
  return 0;
}
