// The skills request and the state file.
#include <algorithm>
#include <chrono>
#include <set>

#include "internal/atomicfile/atomicfile.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/policy/policy.h"
#include "internal/skills/skills.h"

namespace skills {
namespace {

constexpr auto kFetchTimeout = std::chrono::seconds(60);

// An ETag longer than this is not kept: it would be stored and sent back on
// every pass.
constexpr size_t kMaxETag = 1024;

// httpc refuses a header value with a control character, so such an ETag
// would fail every later fetch: only printable ASCII is kept, up to kMaxETag.
std::string usableETag(const std::string& etag) {
  if (etag.size() > kMaxETag) return "";
  for (unsigned char ch : etag) {
    if (ch < 0x20 || ch > 0x7e) return "";
  }
  return etag;
}

}  // namespace

Answer Answer::ForCodex() const {
  Answer a = *this;
  a.SyncSkills = SyncCodex.value_or(false);
  return a;
}

bool validSlug(std::string_view slug) {
  if (slug.empty() || slug.size() > 64) return false;
  for (size_t i = 0; i < slug.size(); ++i) {
    char ch = slug[i];
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || (ch == '-' && i > 0);
    if (!ok) return false;
  }
  return true;
}

errs::Result<Fetched> Fetch(const ctx::Context& parent, const httpc::Client& http, const std::string& gateway,
                            const std::string& token, const std::string& etag) {
  auto [c, cancel] = parent.WithTimeout(kFetchTimeout);
  ctx::CancelAtEnd at_end{cancel};
  std::string offered = usableETag(etag);
  httpc::Request req;
  req.url = gateway + "/quorlin/skills?codex=1";
  req.headers.Add("Authorization", "Bearer " + token);
  if (!offered.empty()) req.headers.Add("If-None-Match", offered);
  req.max_body = kAnswerLimit;
  req.limit_mode = httpc::LimitMode::kError;
  auto [resp, err] = http.Do(c, req);
  if (err.Is(httpc::ErrBodyTooLarge)) return errs::Error::New("the skills answer is larger than this computer accepts");
  if (err) return err;
  switch (resp.status) {
    case 200: {
      Fetched f;
      if (auto derr = jsonx::Unmarshal(resp.body, f.answer)) {
        return errs::Errorf("the skills answer could not be read: %w", derr);
      }
      if (!f.answer.SyncSkills) return errs::Error::New("the skills answer does not say whether sync is on");
      f.etag = usableETag(resp.headers.Get("ETag"));
      return f;
    }
    case 304:
      // Not modified is an answer only to a request that offered an ETag.
      if (offered.empty()) break;
      return Fetched{{}, offered, true};
    case 401: return policy::ErrGatewayRefused;
    case 404: return ErrNoSkills;
    default: break;
  }
  return errs::Errorf("%s/quorlin/skills answered %d", gateway, resp.status);
}

State LoadState(const std::string& path) {
  State s;
  auto [text, err] = atomicfile::ReadFile(path, atomicfile::kStateFileCap);
  if (err || jsonx::Unmarshal(text, s)) return {};
  bool dropped = false;
  for (auto it = s.Skills.begin(); it != s.Skills.end();) {
    if (validSlug(it->first)) {
      ++it;
    } else {
      it = s.Skills.erase(it);
      dropped = true;
    }
  }
  // A full answer next time, so the dropped folders are judged afresh.
  if (dropped) s.Etag.clear();
  s.Etag = usableETag(s.Etag);
  return s;
}

errs::Error saveState(const std::string& path, const State& s) {
  if (auto err = osfs::MkdirAll(osfs::Dir(path), 0700)) return err;
  auto [text, err] = jsonx::Marshal(s, {.indent = true});
  if (err) return err;
  return atomicfile::WriteMode(path, text, 0600);
}

std::vector<std::string> OwnedNames(const State& s) {
  std::vector<std::string> names;
  for (const auto& [slug, o] : s.Skills) names.push_back(o.Name.empty() ? slug : o.Name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace skills
