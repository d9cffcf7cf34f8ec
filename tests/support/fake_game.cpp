// Stands in for the game's executable: copied as bg3_dx11.exe into a game folder, it runs until its
// standard input ends, so tests can find it by name and path in the process list.
#include <cstdio>

int main() {
  while (std::getchar() != EOF) {
  }
  return 0;
}
