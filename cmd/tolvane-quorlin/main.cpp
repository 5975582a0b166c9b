#include <cstdio>
#include <cstdlib>
#include <exception>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "internal/cli/cli.h"
#include "internal/cli/secretcheck.h"
#include "internal/config/config.h"

namespace {

// A stream buffer over a C stdio stream, which keeps the buffering:
// standard output is buffered until a flush, standard error is not. The
// program uses no std::cout or std::cerr: setting those up (and the locale
// under them) at every start costs a short command a fifth of its time.
class FileBuf : public std::streambuf {
 public:
  explicit FileBuf(std::FILE* f) : f_(f) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return std::fputc(c, f_) == EOF ? traits_type::eof() : c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<size_t>(n), f_));
  }
  int sync() override { return std::fflush(f_) == 0 ? 0 : -1; }

 private:
  std::FILE* f_;
};

// Ends the process once the output is out. The program's globals hold
// nothing that needs tearing down (files are written whole as they go), and
// running their destructors costs a short command a tenth of its time. A
// sanitizer build exits normally, so its leak check still runs.
[[noreturn]] void finish(int code) {
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && code == 0) code = 1;
#if defined(__SANITIZE_ADDRESS__)
  std::exit(code);
#else
  std::_Exit(code);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // The last catch: nothing should throw this far (a failed thread start
  // can), and an exception must end the run with an error, not an abort.
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Help and the version line go out before anything is set up.
    if (auto text = cli::QuickAnswer(args)) {
      std::fwrite(text->data(), 1, text->size(), stdout);
      finish(0);
    }
    // The write hook runs before every file write of every AI tool: it
    // starts no thread and builds no stream or command environment.
    if (!args.empty() && (args[0] == "secret-check" || args[0] == "check")) {
      finish(cli::CheckMain(std::vector<std::string>(args.begin() + 1, args.end())));
    }
    cli::SetStartPath(argc > 0 && argv[0] != nullptr ? argv[0] : "");
    FileBuf out_buf(stdout), err_buf(stderr);
    std::ostream out(&out_buf), err(&err_buf);
    int code = cli::Run(args, out, err, config::ReadManaged, config::ReadManagedKey);
    out.flush();
    finish(code);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "error: %s\n", e.what());
  } catch (...) {
    std::fflush(stdout);
    std::fputs("error: unexpected failure\n", stderr);
  }
  return 1;
}
