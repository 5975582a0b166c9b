/*
 * Implements contexts as a tree of shared State nodes. Each derived State holds its parent
 * strongly and is listed weakly in the parent's children, so a cancel can walk down the tree
 * without keeping dead contexts alive. Deadlines are checked lazily, whenever Done, Err, Sleep or
 * WithCancel looks at a state. A cancel sets err once under mu, writes to the wake pipe if one
 * exists and notifies sleepers on cv.
 */
#include "internal/ctx/ctx.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace ctx {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // own or inherited, the earliest
  std::mutex mu;
  std::condition_variable cv;
  errs::Error err;  // set once cancelled
  std::vector<std::weak_ptr<State>> children;
  bool cancellable = true;    // false only for Background
  int wake[2] = {-1, -1};     // the wake pipe, once asked for

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Closes whichever pipe ends WakeFd made; both stay -1 until then.
  ~State() {
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Under mu.
  void Wake() {
    // With no pipe yet there is nothing to signal. WakeFd writes itself when it finds err already
    // set.
    if (wake[1] < 0) return;
    char b = 1;
    // Only an interrupted write is retried. On a full nonblocking pipe the write fails with
    // EAGAIN, and the pipe is already readable.
    while (::write(wake[1], &b, 1) < 0 && errno == EINTR) {
    }
  }

  // The first cause wins, and a later cancel returns at once. Children are collected under the
  // lock but cancelled after it is released, so no two states' mutexes are ever held together.
  void Cancel(const errs::Error& why) {
    std::vector<std::shared_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = why;
      Wake();
      for (auto& w : children) {
        if (auto k = w.lock()) kids.push_back(std::move(k));
      }
      children.clear();
    }
    cv.notify_all();
    for (auto& k : kids) k->Cancel(why);
  }

  errs::Error Check() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return err;
    }
    // A passed deadline cancels this state and its children. err is then read back under mu,
    // because a concurrent cancel may have set a different cause first.
    if (deadline && Clock::now() >= *deadline) {
      Cancel(DeadlineExceeded);
      std::lock_guard<std::mutex> lock(mu);
      return err;
    }
    return {};
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> background = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(background);
}

std::pair<Context, CancelFunc> Context::WithCancel() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  // The child starts with the parent's deadline, which WithDeadline can only make earlier.
  s->deadline = state_->deadline;
  // Checking first turns a passed parent deadline into a cancel, so the child starts done with the
  // same error.
  errs::Error parentErr = state_->Check();
  if (parentErr) {
    s->err = parentErr;
  } else {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Tested again under the lock, so that a cancel arriving after Check is not missed by
    // registering a child the parent will never visit.
    if (state_->err) {
      s->err = state_->err;
    } else {
      auto& kids = state_->children;
      // Expired entries are dropped at each registration, so the list does not keep growing with
      // contexts that are gone.
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }),
                 kids.end());
      kids.push_back(s);
    }
  }
  // The cancel function holds only a weak reference. Keeping it does not keep the state alive, and
  // once every Context is gone it does nothing.
  std::weak_ptr<State> weak = s;
  return {Context(s), [weak] {
            if (auto p = weak.lock()) p->Cancel(Canceled);
          }};
}

std::pair<Context, CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  auto [c, cancel] = WithCancel();
  // Keeps the earlier of the two deadlines: a 1 h timeout under a 1 s parent stays at 1 s.
  if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  return {c, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(Clock::duration d) const {
  return WithDeadline(Clock::now() + d);
}

bool Context::Done() const { return static_cast<bool>(state_->Check()); }

errs::Error Context::Err() const { return state_->Check(); }

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::Sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  // The sleep is capped when the deadline falls before its end, so the wait stops at the deadline
  // instead.
  bool capped = state_->deadline && *state_->deadline < until;
  auto wake = capped ? *state_->deadline : until;
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait_until(lock, wake, [&] { return static_cast<bool>(state_->err); });
    if (state_->err) return false;
  }
  if (capped) {
    // A capped wait that ran to its end means the deadline passed, so Check records
    // DeadlineExceeded.
    errs::Ignore(state_->Check());
    return false;
  }
  return true;
}

int Context::WakeFd() const {
  State& s = *state_;
  // Only Background is non-cancellable, so it never gets a pipe.
  if (!s.cancellable) return -1;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.wake[0] >= 0) return s.wake[0];
  int p[2];
  // Plain pipe and fcntl: the same calls on every system we build for.
  if (::pipe(p) != 0) return -1;
  // Close-on-exec keeps the descriptors out of child processes. Nonblocking makes Wake's write
  // fail rather than block when the pipe is full.
  for (int fd : p) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  s.wake[0] = p[0];
  s.wake[1] = p[1];
  // If the context is already cancelled, write at once so the new descriptor is readable straight
  // away.
  if (s.err) s.Wake();
  return s.wake[0];
}

int Context::PollTimeoutMs(int cap_ms) const {
  long long ms = cap_ms;
  if (auto d = state_->deadline) {
    // The time left is rounded up to whole milliseconds, e.g. 1.2 ms gives 2, so a poll does not
    // end just short of the deadline. A past deadline clamps to 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now()).count();
    left = std::clamp<long long>(left, 0, 1 << 30);
    if (ms < 0 || left < ms) ms = left;
  }
  // Without a wake pipe, a cancel is seen only by polling again, so the time-out is cut to 50 ms.
  if (state_->cancellable && WakeFd() < 0 && (ms < 0 || ms > 50)) ms = 50;
  return static_cast<int>(ms);
}

}  // namespace ctx
