#include <iostream>

#include "internal/buildinfo/buildinfo.h"

int main() {
  std::cout << buildinfo::BinaryName() << " " << buildinfo::BuildVersion << "\n";
  return 0;
}
