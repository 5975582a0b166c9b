// Stand-in for macOS's `sw_vers` in tests. With -productVersion it prints
// the text of sw_vers.out beside this program ("14.5" when that file is
// missing), after sleeping the milliseconds in sw_vers.sleep, and exits with
// the status in sw_vers.exit (0 when missing).
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "standin_common.h"


int main(int argc, char** argv) {
  std::string dir = standin::InvokedDir(argv[0]);
  if (argc != 2 || std::string(argv[1]) != "-productVersion") {
    std::cout << "ProductName:\t\tmacOS\nProductVersion:\t\t14.5\nBuildVersion:\t\t23F79\n";
    return 0;
  }
  if (std::string text = standin::Read(dir + "/sw_vers.sleep"); !text.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(text)));
  }
  std::string out = standin::Exists(dir + "/sw_vers.out") ? standin::Read(dir + "/sw_vers.out") : "14.5\n";
  std::cout << out << std::flush;
  std::string code = standin::Read(dir + "/sw_vers.exit");
  return code.empty() ? 0 : std::stoi(code);
}
