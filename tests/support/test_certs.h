// Certificates for TLS tests, made on the spot with the openssl command-line
// tool: a CA, a server certificate signed by it for one server name (DNS
// subject alternative name), and an unrelated second CA that must not be
// trusted for that server. Keys are throwaway test keys.
//
// Pure apart from the temporary directory it creates and removes; safe from
// any thread.
#pragma once

#include <optional>
#include <string>

namespace tolvek_test {

struct TestCertificates {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  std::string other_ca_pem;

  // None (with the reason in `why`) when openssl is missing or fails.
  // `server_name` must be a plain DNS name (letters, digits, dots, dashes).
  static std::optional<TestCertificates> make(const std::string& server_name, std::string* why);
};

}  // namespace tolvek_test
