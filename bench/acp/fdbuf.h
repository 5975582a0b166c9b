// An output stream buffer over a descriptor: each write goes out whole.
#pragma once

#include <unistd.h>

#include <streambuf>

namespace bench {

class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize done = 0;
    while (done < n) {
      ssize_t w = ::write(fd_, s + done, static_cast<size_t>(n - done));
      if (w <= 0) return done;
      done += w;
    }
    return n;
  }
  int overflow(int ch) override {
    if (ch == EOF) return 0;
    char c = static_cast<char>(ch);
    return xsputn(&c, 1) == 1 ? ch : EOF;
  }

 private:
  int fd_;
};

}  // namespace bench
