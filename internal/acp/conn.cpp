/*
 * Implements the JSON-RPC connection. Serve reads lines and decodes each into a message. A message
 * without a method is an answer and is routed through pending_ to the Call waiting for it;
 * anything else goes to dispatch, which runs the handler on a worker thread and writes its answer.
 * wmu_ serialises every output line. mu_ guards next_, pending_, closed_ and slot contents.
 * tasks_mu_ counts running handlers so that Serve and the destructor wait for them. When the input
 * ends, waiting calls are marked closed and woken, and later Calls fail at once.
 */
#include "internal/acp/conn.h"

#include <poll.h>

#include <chrono>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/jsonx/jsonx.h"

namespace acp {

namespace {

// The answer to a line that is not a message.
constexpr std::string_view kParseError =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"not a JSON-RPC message"}})";

std::string encodeValue(const nlohmann::json& v) {
  auto [text, err] = jsonx::Encode(v);
  return text;
}

// A member's raw text, or false when it is present with a wrong type.
bool stringMember(const nlohmann::json& v, std::string& out) {
  // A null member leaves out untouched and still counts as valid.
  if (v.is_null()) return true;  // Go leaves a string alone for null
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Threads for handler tasks. Every task gets a thread at once (an idle one,
// else a new one), so no request ever waits behind another; a thread that
// stays idle for a while ends. Reusing threads spares each request the
// start of one. Shared by the process and never destroyed, so a detached
// idle thread never outlives it.
class Workers {
 public:
  static Workers& Shared() {
    static Workers* w = new Workers();
    return *w;
  }
  // Throws std::system_error when no thread can be started.
  void Run(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Decrementing idle_ under the lock reserves one waiting thread for this task, so each
      // queued task has a thread waiting for it.
      if (idle_ > 0) {
        idle_--;
        queue_.push_back(std::move(task));
        cv_.notify_one();
        return;
      }
    }
    // With no idle thread, a detached thread starts. If std::thread cannot start one it throws
    // std::system_error, which dispatch catches.
    std::thread([this, t = std::move(task)]() mutable { loop(std::move(t)); }).detach();
  }

 private:
  void loop(std::function<void()> task) {
    for (;;) {
      task();
      // The task and its captures are released before the thread goes idle.
      task = nullptr;
      std::unique_lock<std::mutex> lock(mu_);
      idle_++;
      // The thread waits up to 5 seconds for a queued task. If the queue is still empty, it
      // withdraws its idle count and exits.
      if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !queue_.empty(); })) {
        idle_--;
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
};

}  // namespace

bool decodeMessage(const std::string& line, message& m) {
  // Numbers are kept as sent, so id and params re-encode unchanged (1.50 stays 1.50, and a
  // 23-digit id survives).
  auto [v, err] = jsonx::ParseKeepNumbers(line);
  if (err || !v.is_object()) return false;
  // Unknown members are ignored. A repeated member overwrites the earlier one.
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const nlohmann::json& val = it.value();
    // Go matches member names exactly, else without regard to case.
    auto is = [&](std::string_view name) {
      if (k.size() != name.size()) return false;
      for (size_t i = 0; i < k.size(); i++) {
        char a = k[i], b = name[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != b) return false;
      }
      return true;
    };
    if (is("jsonrpc")) {
      std::string ignored;
      if (!stringMember(val, ignored)) return false;
    } else if (is("method")) {
      if (!stringMember(val, m.Method)) return false;
    } else if (is("id")) {
      // The id is kept as JSON text, so "1" and 1 are different keys in pending_.
      m.ID = encodeValue(val);
    } else if (is("params")) {
      m.Params = encodeValue(val);
    } else if (is("result")) {
      m.Result = encodeValue(val);
    } else if (is("error")) {
      // A null error clears any error member read earlier.
      if (val.is_null()) {
        m.Err.reset();
        continue;
      }
      if (!val.is_object()) return false;
      Error e;
      for (auto f = val.begin(); f != val.end(); ++f) {
        std::string fk = f.key();
        for (auto& ch : fk) {
          if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        if (fk == "code") {
          if (f.value().is_null()) continue;
          // A non-integer code such as 1.5 makes the whole line invalid.
          auto n = jsonx::IntValue(f.value());
          if (!n) return false;
          e.Code = *n;
        } else if (fk == "message") {
          if (!stringMember(f.value(), e.Message)) return false;
        } else if (fk == "data") {
          e.Data = f.value();
        }
      }
      m.Err = std::move(e);
    }
  }
  return true;
}

std::string encodeMessage(const message& m) {
  // Members go out in a fixed order, and empty raw members are left out.
  std::string line = R"({"jsonrpc":"2.0")";
  if (!m.ID.empty()) line += ",\"id\":" + m.ID;
  // The method is encoded as a JSON string, so quotes and escapes are added.
  if (!m.Method.empty()) line += ",\"method\":" + encodeValue(m.Method);
  if (!m.Params.empty()) line += ",\"params\":" + m.Params;
  if (!m.Result.empty()) line += ",\"result\":" + m.Result;
  if (m.Err) {
    nlohmann::ordered_json e = {{"code", m.Err->Code}, {"message", m.Err->Message}};
    if (m.Err->Data) e["data"] = *m.Err->Data;
    auto [text, err] = jsonx::Encode(e);
    // An error object that cannot be encoded makes the whole line empty, and write then sends
    // nothing.
    if (err) return "";
    line += ",\"error\":" + text;
  }
  line += '}';
  return line;
}

// The one-slot queue of an outgoing call. The answer (or the close) is put
// in under the Conn's mu and wakes the waiter through its context.
struct Conn::Slot {
  // answer is set by Serve and closed is set when Serve ends, both under mu_. wake cancels the
  // Call's child context, so its poll returns.
  std::optional<message> answer;
  bool closed = false;
  ctx::CancelFunc wake;
};

Conn::Conn(std::shared_ptr<osfs::Input> in, std::ostream& out, Handler handler)
    : in_(std::move(in)), out_(out), handler_(std::move(handler)) {}

Conn::~Conn() {
  // Handler tasks capture this, so destruction waits until none are running.
  std::unique_lock<std::mutex> lock(tasks_mu_);
  tasks_cv_.wait(lock, [&] { return tasks_ == 0; });
}

void Conn::write(const message& m) {
  std::string line = encodeMessage(m);
  if (line.empty()) return;
  line += '\n';
  // Each line goes out in one write under wmu_, so answers, notifications and parse-error replies
  // from different threads never interleave.
  std::lock_guard<std::mutex> lock(wmu_);
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  out_.flush();
  out_.clear();  // a failed write is ignored; the next one tries again
}

void Conn::answer(const message& request, errs::Result<nlohmann::ordered_json> r) {
  // A request without an id, or with the literal id null, gets no answer.
  if (request.ID.empty() || request.ID == "null") return;  // a notification
  message a;
  a.ID = request.ID;
  if (r.err) {
    // An acp::Error anywhere in the error chain supplies code, message and data ("outer: %w" still
    // gives -32002). Any other error becomes -32603 with the error's text.
    if (const Error* e = r.err.As<Error>()) {
      a.Err = *e;
    } else {
      a.Err = Error{-32603, r.err.Text(), std::nullopt};
    }
  } else {
    // A result that cannot be encoded, such as NaN, is answered as a -32603 error.
    auto [text, err] = jsonx::Encode(r.value);
    if (err) {
      a.Err = Error{-32603, err.Text(), std::nullopt};
    } else {
      a.Result = std::move(text);
    }
  }
  write(a);
}

void Conn::dispatch(const ctx::Context& c, message m) {
  {
    // The count rises before the task is handed off, so Serve's wait cannot finish while a task is
    // starting.
    std::lock_guard<std::mutex> lock(tasks_mu_);
    tasks_++;
  }
  auto done = [this] {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    if (--tasks_ == 0) tasks_cv_.notify_all();
  };
  // The message is shared so that both the copyable task and the catch path below can reach it.
  auto shared = std::make_shared<message>(std::move(m));
  try {
    auto task = [this, c, shared, done] {
      errs::Result<nlohmann::ordered_json> r;
      try {
        r = handler_(c, shared->Method, shared->Params);
      } catch (const std::exception& e) {
        r = errs::Error::New(e.what());
      }
      answer(*shared, std::move(r));
      // done runs only after the answer is written, so once Serve returns every answer is out.
      done();
    };
    if (start_) {
      start_(task);
    } else {
      Workers::Shared().Run(task);
    }
  } catch (const std::system_error& e) {
    // No task could be started: the request still gets its answer.
    answer(*shared, errs::Errorf("could not start a task for %s: %s", shared->Method, e.what()));
    // The failed start still balances the count taken above.
    done();
  }
}

errs::Error Conn::Serve(const ctx::Context& parent) {
  // Handlers get c, which is cancelled when reading stops. Reading itself uses parent.
  auto [c, cancel] = parent.WithCancel();
  errs::Error failure;
  for (;;) {
    auto [line, err] = in_->ReadLine(parent, kMaxLine);
    if (err) {
      failure = err;
      break;
    }
    // No line and no error means the input has ended.
    if (!line) break;
    std::string& text = *line;
    // CRLF line endings are accepted. Blank lines are skipped without a reply.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) continue;
    message m;
    // An undecodable line gets the fixed reply with id null, written under the same wmu_ as every
    // other line.
    if (!decodeMessage(text, m)) {
      std::string out(kParseError);
      out += '\n';
      std::lock_guard<std::mutex> lock(wmu_);
      out_.write(out.data(), static_cast<std::streamsize>(out.size()));
      out_.flush();
      out_.clear();
      continue;
    }
    // A message without a method is an answer to one of this side's calls. One without an id is
    // ignored.
    if (m.Method.empty()) {
      if (m.ID.empty()) continue;
      std::shared_ptr<Slot> slot;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = pending_.find(m.ID);
        if (it == pending_.end()) continue;  // nobody waits for it
        slot = it->second;
        pending_.erase(it);
        // The answer is stored under mu_ before wake, so Call's check under mu_ sees it once
        // woken.
        slot->answer = std::move(m);
      }
      slot->wake();
      continue;
    }
    dispatch(c, std::move(m));
  }
  // The handlers' context is cancelled before waiting for them, so handlers that block until it
  // ends can finish.
  cancel();
  std::map<std::string, std::shared_ptr<Slot>> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // closed_ is set in the same critical section that empties pending_. A Call therefore either
    // registers before this point and is woken as closed, or sees closed_ and returns errClosed.
    closed_ = true;
    left.swap(pending_);
    for (auto& [id, slot] : left) slot->closed = true;
  }
  for (auto& [id, slot] : left) slot->wake();
  {
    std::unique_lock<std::mutex> lock(tasks_mu_);
    tasks_cv_.wait(lock, [&] { return tasks_ == 0; });
  }
  return failure;
}

errs::Error Conn::Call(const ctx::Context& c, const std::string& method, const nlohmann::ordered_json& params,
                       nlohmann::json* result) {
  auto [ptext, perr] = jsonx::Encode(params);
  if (perr) return perr;
  // wc is a child of c. wake cancels only wc, which makes wc's wake fd ready when an answer
  // arrives, when Serve closes, or when c is cancelled.
  auto [wc, wake] = c.WithCancel();
  ctx::CancelAtEnd at_end{wake};
  auto slot = std::make_shared<Slot>();
  slot->wake = wake;
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return errClosed;
    // Ids are decimal counters starting at 1 and unique per Conn. They are stored as text to match
    // the ID text decodeMessage produces.
    id = std::to_string(++next_);
    pending_[id] = slot;
  }
  message req;
  req.ID = id;
  req.Method = method;
  req.Params = std::move(ptext);
  write(req);

  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (slot->answer || slot->closed) break;
    }
    // On the caller's cancellation the id is removed first. If an answer or the close arrived
    // meanwhile, it is used instead.
    if (c.Done()) {
      bool answered;
      {
        std::lock_guard<std::mutex> lock(mu_);
        pending_.erase(id);
        answered = slot->answer.has_value() || slot->closed;
      }
      if (!answered) {
        // Raw(id) sends the id as the number it was sent as, e.g. {"requestId":1}.
        Notify("$/cancel_request", nlohmann::ordered_json{{"requestId", jsonx::Raw(id)}});
        return c.Err();
      }
      break;
    }
    struct pollfd p {};
    p.fd = wc.WakeFd();
    p.events = POLLIN;
    ::poll(&p, p.fd >= 0 ? 1 : 0, wc.PollTimeoutMs());
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Woken by the close with no answer.
  if (!slot->answer) return errClosed;
  const message& a = *slot->answer;
  if (a.Err) return a.Err->Err();
  if (!result) return {};
  // An answer with no result member is parsed as null.
  auto [v, err] = jsonx::Parse(a.Result.empty() ? "null" : a.Result);
  if (err) return err;
  *result = std::move(v);
  return {};
}

// closed_ is not checked, so notifications are still written after Serve has ended.
void Conn::Notify(const std::string& method, const nlohmann::ordered_json& params) {
  auto [text, err] = jsonx::Encode(params);
  if (err) return;
  message m;
  m.Method = method;
  m.Params = std::move(text);
  write(m);
}

}  // namespace acp
