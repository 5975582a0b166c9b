// The yardstick: a C++ program that prints one line and exits, built with the
// same compiler, flags and standard library as tolvane-quorlin.
#include <iostream>

int main() {
  std::cout << "trivial 0\n";
  return 0;
}
