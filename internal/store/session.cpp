#include <nlohmann/json.hpp>

#include "internal/jsonx/jsonx.h"
#include "internal/store/store.h"

namespace store {

std::string EncodeSession(const Session& s) {
  nlohmann::ordered_json j;
  j["gateway_url"] = s.GatewayURL;
  j["server_url"] = s.ServerURL;
  j["device_key"] = s.DeviceKey;
  if (!s.Email.empty()) j["email"] = s.Email;
  if (!s.AccessToken.empty()) j["access_token"] = s.AccessToken;
  j["access_expiry"] = timeutil::FormatRFC3339Nano(s.AccessExpiry);
  if (!s.RefreshToken.empty()) j["refresh_token"] = s.RefreshToken;
  return jsonx::Encode(j, {.indent = true, .escape_html = true}).value;
}

errs::Result<Session> DecodeSession(std::string_view text) {
  Session s;
  errs::Error err = jsonx::Unmarshal(text, "store.Session", [&](jsonx::ObjectReader& r) {
    r.Str("gateway_url", s.GatewayURL);
    r.Str("server_url", s.ServerURL);
    r.Str("device_key", s.DeviceKey);
    r.Str("email", s.Email);
    r.Str("access_token", s.AccessToken);
    r.Time("access_expiry", s.AccessExpiry);
    r.Str("refresh_token", s.RefreshToken);
  });
  if (err) return err;
  return s;
}

}  // namespace store
