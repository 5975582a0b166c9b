// Gateway handlers for the signed answers: the organization's policy
// (signed with an ES256 key made when the gateway starts), its key set, and
// the release feed (manifests signed with the repository's test release
// key, archives built around a stamped copy of a program).
#pragma once

#include "test/gateway/handlers.h"

namespace testgateway {

void PolicyHandler(const httplib::Request& req, httplib::Response& res, const nlohmann::json& route, State& state);
void KeySetHandler(const httplib::Request& req, httplib::Response& res, const nlohmann::json& route, State& state);
void ReleaseFeedHandler(const httplib::Request& req, httplib::Response& res, const nlohmann::json& route,
                        State& state);

}  // namespace testgateway
