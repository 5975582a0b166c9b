/*
 * Reads a file descriptor so that a context can interrupt the wait. Fill polls the descriptor
 * together with the context's wake descriptor and appends whatever one read returns to buf_.
 * ReadLine, ReadAll and Read hold mu_, hand out bytes from buf_, and call Fill only when buf_
 * holds too little. Buf adapts Read to std::streambuf, keeping its own chunk apart from buf_.
 */
#include "internal/osfs/input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "internal/osfs/osfs.h"

namespace osfs {

class Input::Buf : public std::streambuf {
 public:
  explicit Buf(Input* in) : in_(in), c_(ctx::Context::Background()) {}
  void Bind(const ctx::Context& c) { c_ = c; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    auto [chunk, err] = in_->Read(c_, 65536);
    // A read error, including the context ending, shows to the stream as end of input.
    if (err || chunk.empty()) return traits_type::eof();
    cur_ = std::move(chunk);
    setg(cur_.data(), cur_.data(), cur_.data() + cur_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  Input* in_;
  ctx::Context c_;
  std::string cur_;
};

Input::Input(int fd) : fd_(fd) {}
Input::~Input() = default;

std::shared_ptr<Input> Input::FromText(std::string text) {
  auto in = std::make_shared<Input>(-1);
  in->buf_ = std::move(text);
  in->eof_ = true;
  return in;
}

errs::Result<bool> Input::Fill(const ctx::Context& c) {
  // FromText inputs have fd -1 and eof_ already set, so only their preset text is ever handed out.
  if (eof_ || fd_ < 0) {
    eof_ = true;
    return false;
  }
  const int wake = c.WakeFd();
  for (;;) {
    if (auto err = c.Err()) return err;
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    // A negative wake descriptor is left out of the poll. A timeout (r == 0) loops back to recheck
    // c.Err.
    int r = ::poll(p, wake >= 0 ? 2 : 1, c.PollTimeoutMs());
    if (r < 0) {
      if (errno == EINTR) continue;
      return FromErrno("poll", "standard input", errno);
    }
    // Waking only on the wake descriptor also loops back, so c.Err is checked again.
    if (r == 0 || p[0].revents == 0) continue;
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return FromErrno("read", "standard input", errno);
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

errs::Result<std::optional<std::string>> Input::ReadLine(const ctx::Context& c, size_t max) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t searched = 0;
  for (;;) {
    // `searched` skips bytes already known to hold no newline.
    size_t nl = buf_.find('\n', searched);
    if (nl != std::string::npos) {
      // The line without its "\n" may be at most `max` bytes.
      if (max > 0 && nl > max) return ErrLineTooLong;
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return std::optional<std::string>(std::move(line));
    }
    // Even without a newline, more than `max` buffered bytes already exceeds the limit.
    if (max > 0 && buf_.size() > max) return ErrLineTooLong;
    searched = buf_.size();
    auto [more, err] = Fill(c);
    if (err) return err;
    if (!more) {
      if (buf_.empty()) return std::optional<std::string>();
      std::string line = std::move(buf_);
      buf_.clear();
      return std::optional<std::string>(std::move(line));
    }
  }
}

errs::Result<std::string> Input::ReadAll(const ctx::Context& c, size_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  for (;;) {
    // Checked before each Fill, so the error comes as soon as the buffered bytes exceed `limit`.
    if (limit > 0 && buf_.size() > limit) {
      return errs::Errorf("input longer than %d bytes", limit);
    }
    auto [more, err] = Fill(c);
    if (err) return err;
    if (!more) break;
  }
  std::string all = std::move(buf_);
  buf_.clear();
  return all;
}

errs::Result<std::string> Input::Read(const ctx::Context& c, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (buf_.empty()) {
    auto [more, err] = Fill(c);
    if (err) return err;
    if (!more) return std::string();
  }
  // Returns fewer than `n` bytes when less is buffered.
  std::string out = buf_.substr(0, n);
  buf_.erase(0, out.size());
  return out;
}

std::istream& Input::Stream(const ctx::Context& c) {
  if (!sbuf_) {
    sbuf_ = std::make_unique<Buf>(this);
    stream_ = std::make_unique<std::istream>(sbuf_.get());
  }
  sbuf_->Bind(c);
  // Clears any end-of-input state left from an earlier context.
  stream_->clear();
  return *stream_;
}

}  // namespace osfs
