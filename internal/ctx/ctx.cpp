#include "internal/ctx/ctx.h"

#include <algorithm>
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

  void Cancel(const errs::Error& why) {
    std::vector<std::shared_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = why;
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
    if (deadline && Clock::now() >= *deadline) {
      Cancel(DeadlineExceeded);
      std::lock_guard<std::mutex> lock(mu);
      return err;
    }
    return {};
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> background = std::make_shared<State>();
  return Context(background);
}

std::pair<Context, CancelFunc> Context::WithCancel() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->deadline = state_->deadline;
  errs::Error parentErr = state_->Check();
  if (parentErr) {
    s->err = parentErr;
  } else {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->err) {
      s->err = state_->err;
    } else {
      auto& kids = state_->children;
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }),
                 kids.end());
      kids.push_back(s);
    }
  }
  std::weak_ptr<State> weak = s;
  return {Context(s), [weak] {
            if (auto p = weak.lock()) p->Cancel(Canceled);
          }};
}

std::pair<Context, CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  auto [c, cancel] = WithCancel();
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
  bool capped = state_->deadline && *state_->deadline < until;
  auto wake = capped ? *state_->deadline : until;
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait_until(lock, wake, [&] { return static_cast<bool>(state_->err); });
    if (state_->err) return false;
  }
  if (capped) {
    state_->Check();
    return false;
  }
  return true;
}

}  // namespace ctx
