#include "internal/platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

namespace platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

int g_pipe[2] = {-1, -1};

bool FromTerminal(const siginfo_t* info) {
  if (info == nullptr) return false;
  // A signal another process sent with kill or sigqueue names itself so;
  // the terminal's (and the kernel's) do not.
#ifdef __linux__
  return info->si_code > 0;
#else
  return info->si_code != SI_USER && info->si_code != SI_QUEUE;
#endif
}

void Handler(int sig, siginfo_t* info, void*) {
  int saved = errno;
  unsigned char msg[2] = {static_cast<unsigned char>(sig),
                          static_cast<unsigned char>(FromTerminal(info) ? 1 : 0)};
  // A full pipe drops the signal: hundreds are already waiting.
  (void)!::write(g_pipe[1], msg, sizeof msg);
  errno = saved;
}

struct Hub {
  std::mutex mu;
  uint64_t next = 1;
  std::map<uint64_t, std::function<void(const SignalEvent&)>> receivers;
  std::pair<ctx::Context, ctx::CancelFunc> made = ctx::Context::Background().WithCancel();
  ctx::Context& interrupted = made.first;
  ctx::CancelFunc& cancel = made.second;

  void Deliver(const SignalEvent& ev) {
    bool was_done = interrupted.Done();
    cancel();
    bool taken = false;
    {
      // Called under the lock, so that a receiver never runs after its
      // subscription has ended.
      std::lock_guard<std::mutex> lock(mu);
      for (auto& [id, r] : receivers) r(ev);
      taken = !receivers.empty();
    }
    if (was_done && !taken) {
      // Asked twice with nobody listening: the default action, as if we
      // had never caught it.
      ::signal(ev.sig, SIG_DFL);
      ::kill(::getpid(), ev.sig);
    }
  }
};

Hub& TheHub() {
  static Hub* hub = [] {
    auto* h = new Hub();  // lives for the program: the watcher may run to the end
    int p[2];
    if (::pipe(p) != 0) return h;
    for (int fd : p) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK);
    g_pipe[0] = p[0];
    g_pipe[1] = p[1];
    std::thread([h] {
      unsigned char msg[2];
      for (;;) {
        ssize_t n = ::read(g_pipe[0], msg, sizeof msg);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof msg)) return;
        h->Deliver(SignalEvent{msg[0], msg[1] != 0});
      }
    }).detach();
    struct sigaction sa {};
    sa.sa_sigaction = Handler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
    return h;
  }();
  return *hub;
}

}  // namespace

SignalSubscription& SignalSubscription::operator=(SignalSubscription&& o) noexcept {
  if (this != &o) {
    this->~SignalSubscription();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

SignalSubscription::~SignalSubscription() {
  if (id_ == 0) return;
  Hub& h = TheHub();
  std::lock_guard<std::mutex> lock(h.mu);
  h.receivers.erase(id_);
  id_ = 0;
}

SignalSubscription OnSignals(std::function<void(const SignalEvent&)> receiver) {
  Hub& h = TheHub();
  std::lock_guard<std::mutex> lock(h.mu);
  uint64_t id = h.next++;
  h.receivers.emplace(id, std::move(receiver));
  return SignalSubscription(id);
}

ctx::Context InterruptContext() { return TheHub().interrupted; }

}  // namespace platform
