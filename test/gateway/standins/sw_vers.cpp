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

namespace {

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  size_t slash = self.rfind('/');
  std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
  if (argc != 2 || std::string(argv[1]) != "-productVersion") {
    std::cout << "ProductName:\t\tmacOS\nProductVersion:\t\t14.5\nBuildVersion:\t\t23F79\n";
    return 0;
  }
  std::string text;
  if (ReadFile(dir + "/sw_vers.sleep", text)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(text)));
  }
  std::string out = "14.5\n";
  ReadFile(dir + "/sw_vers.out", out);
  std::cout << out << std::flush;
  std::string code;
  return ReadFile(dir + "/sw_vers.exit", code) ? std::stoi(code) : 0;
}
