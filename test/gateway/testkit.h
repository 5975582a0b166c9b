// What tests and the test gateway need to stand in for the organization's
// signers and its release builds: an ES256 policy key, the test release key
// (Ed25519), base64 forms, zip and tar.gz archives built in memory, and a
// copy of a program stamped with another release number. OpenSSL and
// libarchive only, so the gateway can use it without the program's code.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct evp_pkey_st;

namespace testkit {

std::string B64URL(std::string_view data);  // unpadded base64url
std::string B64Std(std::string_view data);  // standard base64 with padding

// An ECDSA P-256 key made fresh.
class ES256Key {
 public:
  static ES256Key Generate();
  bool ok() const { return key_ != nullptr; }
  // r and s, 32 big-endian bytes each, over SHA-256 of the message.
  std::string Sign(std::string_view message) const;
  // The public point's coordinates, 32 big-endian bytes each.
  std::string X() const;
  std::string Y() const;
  // {"kty":"EC","crv":"P-256","kid":KID,"x":...,"y":...}
  std::string JWK(std::string_view kid) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

// header.claims.signature with the segments as base64url of the texts.
std::string MakeJWS(const ES256Key& key, std::string_view header_json, std::string_view claims_json);

// An Ed25519 key read from a PEM private key file.
class Ed25519Key {
 public:
  static Ed25519Key FromPEMFile(const std::string& path);
  bool ok() const { return key_ != nullptr; }
  std::string Sign(std::string_view message) const;
  std::string Public() const;  // 32 bytes

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

// The test release key of the repository.
std::string ReleaseKeyFile();

enum class EntryType { kFile, kDir, kSymlink };

struct Entry {
  std::string name;
  EntryType type = EntryType::kFile;
  std::string data;        // file content, or the link's target
  size_t zero_fill = 0;    // that many zero bytes after `data` (large files cheaply)
  unsigned mode = 0755;
};

// A zip archive, or a gzip-compressed tar archive, of the entries in order.
std::string BuildZip(const std::vector<Entry>& entries);
std::string BuildTarGz(const std::vector<Entry>& entries);

// The program bytes with their release number slot rewritten; empty when
// the program has no slot or the number does not fit.
std::string StampVersion(std::string program, std::string_view version);

}  // namespace testkit
