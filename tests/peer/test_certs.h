// Throwaway certificates for the TLS tests, made with the openssl command at
// test time: two independent CAs, and a server key and certificate for the
// name "tolvek.test" issued by the first.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tolvek_test {

// Runs openssl through the shell in a per-process temporary directory, reads the PEM files it
// leaves into strings, then deletes the directory, so callers hold everything in memory. Only a
// zero exit status sets ok and fills the four strings. Otherwise they stay empty, so check ok
// before using them.
struct TestCerts {
  std::string ca_pem;
  std::string other_ca_pem;
  std::string server_key_pem;
  std::string server_cert_pem;
  bool ok = false;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline TestCerts make_test_certs() {
  namespace fs = std::filesystem;
  // The process id keeps test processes running side by side out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("tolvek-certs-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string d = dir.string();
  // The && chain stops at the first failing step, and order matters: signing server.csr needs
  // ca.pem, ca.key and ext.cnf from earlier steps.
  std::string script =
      "cd '" + d +
      "' && "
      "printf 'subjectAltName=DNS:tolvek.test\\n' > ext.cnf && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
      "-out ca.pem -days 2 -subj /CN=tolvek-test-ca && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout other.key "
      "-out other.pem -days 2 -subj /CN=tolvek-other-ca && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
      "-out server.csr -subj /CN=tolvek.test && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
      "-days 2 -extfile ext.cnf";
  // The parentheses make the redirection cover every command in the chain.
  std::string command = "(" + script + ") >/dev/null 2>&1";
  TestCerts certs;
  certs.ok = std::system(command.c_str()) == 0;
  if (certs.ok) {
    certs.ca_pem = read_text(dir / "ca.pem");
    certs.other_ca_pem = read_text(dir / "other.pem");
    certs.server_key_pem = read_text(dir / "server.key");
    certs.server_cert_pem = read_text(dir / "server.pem");
  }
  fs::remove_all(dir);
  return certs;
}

}  // namespace tolvek_test
