/*
 * Makes short-lived certificates by running the openssl tool in a fresh temporary directory and
 * reading the resulting PEM files into strings. make() checks the name, creates two CAs, a server
 * key and a signing request, and has the first CA sign the request. The directory is removed again
 * whether or not openssl succeeded, so the strings are all that remains.
 */
#include "tests/support/test_certs.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace tolvek_test {

namespace {

// Runs openssl with `args` (no shell), its output discarded; true on success.
bool openssl(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    std::string bin = "openssl";
    argv.push_back(bin.data());
    // execvp wants mutable `char*`, and `args` is const, so the pointers go to a copy that lives
    // until the exec.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp("openssl", argv.data());
    // Reached when openssl is not on the PATH; the exit code 127 makes the parent return false.
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The name is pasted into the "/CN=" subject and into a line of the extension file, where a slash,
// comma or newline would change the meaning.
bool plain_dns_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
  return true;
}

}  // namespace

std::optional<TestCertificates> TestCertificates::make(const std::string& server_name, std::string* why) {
  if (!plain_dns_name(server_name)) {
    if (why) *why = "server name must be a plain DNS name";
    return std::nullopt;
  }
  static std::atomic<int> counter{0};
  // The process id separates test processes that run at once, and the counter separates calls
  // within one process.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tolvek-certs-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  auto p = [&](const char* name) { return (dir / name).string(); };
  const auto ca = [&](const char* key, const char* cert, const char* cn) {
    return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", p(key), "-out", p(cert), "-days", "2", "-subj", std::string("/CN=") + cn,
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"});
  };
  // The temporary stream is closed at the end of this statement, so the file is written out before
  // openssl reads it.
  std::ofstream(p("ext.cnf")) << "subjectAltName=DNS:" << server_name << "\nbasicConstraints=CA:FALSE\n";
  // The chain stops at the first failure, and its order matters: the last step reads the CA files
  // and the request made before it.
  const bool ok =
      ca("ca.key", "ca.pem", "tolvek test CA") && ca("other.key", "other.pem", "tolvek other CA") &&
      openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               p("server.key"), "-out", p("server.csr"), "-subj", "/CN=" + server_name}) &&
      openssl({"x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
               "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("ext.cnf")});
  std::optional<TestCertificates> out;
  if (ok) {
    // The files must be read here, before the directory is removed below.
    out = TestCertificates{slurp(p("ca.pem")), slurp(p("server.pem")), slurp(p("server.key")),
                           slurp(p("other.pem"))};
  } else if (why) {
    *why = "openssl could not make the test certificates";
  }
  std::error_code ec;
  // The error_code overload does not throw for a failed removal, so leftovers do not change the
  // result.
  std::filesystem::remove_all(dir, ec);
  return out;
}

}  // namespace tolvek_test
