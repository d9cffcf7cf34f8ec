// Prints the script the window injects before the page's own, for the script's tests in Node.
#include <iostream>

#include "shell/bridge.h"

int main() {
  std::cout << tallowmere::shell::bridge_script();
}
