// Test certificates made fresh for every gateway run: a CA and one server
// certificate for all the gateway's names. Nothing secret is kept in the tree.
#pragma once

#include <string>
#include <vector>

namespace testgateway {

// Writes ca.pem, server.pem and server-key.pem into `dir`. The server
// certificate names every entry of `dns_names` and 127.0.0.1. Returns an
// empty string on success, else what failed.
std::string MakeCertificates(const std::string& dir, const std::vector<std::string>& dns_names);

}  // namespace testgateway
