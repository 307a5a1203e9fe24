// Cancelled reads on a server that accepts connections but never answers
// (every process of it stopped): the readers get their cancelled error at
// once, the cancel requests sent for them hold no thread that unrelated
// work waits for, and every socket the reads opened is closed within the
// requests' time limit while the server still sleeps.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/eventually.h"
#include "common/run_to_end.h"
#include "fixture_store.h"
#include "runtime/async_runtime.h"
#include "runtime/clock.h"
#include "store/fs_store.h"
#include "store/postgres/cancel_request.h"
#include "store/postgres/pool.h"
#include "store/postgres_store.h"
#include "test_server.h"

namespace tolvek_store {
namespace {

using tolvek_runtime::spawn_async;
using tolvek_test::eventually;
using BytesResult = tolvek_core::Result<std::optional<SharedBytes>, StoreError>;
using ReadTask = tolvek_runtime::TaskHandle<BytesResult>;

// How long unrelated work may take while the server is frozen: far more
// than it needs, far less than "for as long as the server sleeps".
constexpr std::chrono::seconds kPrompt{3};
// The sockets of the cancel requests are awaited with `eventually`.
static_assert(PgCancelRequest::kTimeLimit < tolvek_test::kPatience);

// The fields of /proc/<pid>/stat after the command name (which may hold
// blanks and parentheses): state, parent pid, ...
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end_of_name = line.rfind(')');
  if (end_of_name == std::string::npos) return {};
  std::istringstream rest(line.substr(end_of_name + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

pid_t parent_of(pid_t pid) {
  const auto fields = stat_fields(pid);
  return fields.size() > 1 ? std::stoi(fields[1]) : 0;
}

// The server's postmaster (a backend's parent) first, then its children.
std::vector<pid_t> server_processes(const testing::TestServer& server) {
  PgConnHandle probe = server.connect();
  const pid_t postmaster = parent_of(PQbackendPID(probe.get()));
  std::vector<pid_t> pids = {postmaster};
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (parent_of(pid) == postmaster) pids.push_back(pid);
  }
  return pids;
}

// Stops the server's processes for its lifetime: the kernel still accepts
// connections on the server's port, and nothing ever answers them. Always
// continued, also when the test fails, so no later test finds it stopped.
class FrozenServer {
 public:
  explicit FrozenServer(std::vector<pid_t> pids) : pids_(std::move(pids)) {
    for (pid_t pid : pids_) ::kill(pid, SIGSTOP);
  }
  FrozenServer(const FrozenServer&) = delete;
  FrozenServer& operator=(const FrozenServer&) = delete;
  ~FrozenServer() { thaw(); }

  // Every process is stopped, or has exited (a backend whose client had
  // just gone stays a zombie while the postmaster is stopped).
  bool stopped() const {
    for (pid_t pid : pids_) {
      const auto fields = stat_fields(pid);
      if (!fields.empty() && fields[0] != "T" && fields[0] != "Z" && fields[0] != "X") return false;
    }
    return true;
  }

  void thaw() {
    for (pid_t pid : pids_) ::kill(pid, SIGCONT);
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};

// This process's TCP sockets connected to `port` (IPv4 or IPv6).
int sockets_to(int port) {
  std::set<std::string> ours;  // "socket:[inode]" of every open descriptor
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (target.rfind("socket:[", 0) == 0) ours.insert(target.substr(8, target.size() - 9));
  }
  std::ostringstream hex_port;
  hex_port << std::uppercase << std::hex << port;
  std::string wanted = hex_port.str();
  wanted.insert(0, 4 - wanted.size(), '0');
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (remote.substr(remote.find(':') + 1) == wanted && ours.count(inode) != 0) ++count;
    }
  }
  return count;
}

class FrozenServerTest : public testing::NamedConnectionsTest {
 protected:
  FrozenServerTest() : NamedConnectionsTest("frozen_") {}
};

TEST_F(FrozenServerTest, CancelledReadsLeaveNothingWaitingOnTheServer) {
  // As many cancel requests as the blocking pool has threads: were they to
  // wait there, nothing else could run on it.
  const std::size_t reads = tolvek_runtime::AsyncRuntime::global().blocking_threads();
  const BlobId id = server().put_blob("read while frozen");
  testing::TempDir dir;
  auto files = FsStore::open(dir.path());
  ASSERT_TRUE(files.ok()) << files.error();
  const BlobId file_id = testing::put_blob(dir.path(), "a file beside it");
  const int port = server().port();
  ASSERT_NE(port, 0) << "the server's port is unknown";

  {
    PostgresBlobStore store = open(reads);
    // Opened and given back while the server answers, so the reads below
    // find idle connections and go straight to the frozen server.
    {
      std::vector<PgConnection> held;
      for (std::size_t i = 0; i < reads; ++i) {
        auto conn = tolvek_test::run_to_end(store.pool()->async_get());
        ASSERT_TRUE(conn.ok()) << conn.error();
        held.push_back(std::move(conn).value());
      }
    }
    ASSERT_EQ(store.pool()->stats().idle, reads);
    const std::vector<pid_t> processes = server_processes(server());

    FrozenServer frozen(processes);
    ASSERT_TRUE(eventually([&] { return frozen.stopped(); }));
    std::vector<ReadTask> pending;
    for (std::size_t i = 0; i < reads; ++i) pending.push_back(spawn_async(store.async_get(id)));
    // Every read has its statement on the server.
    ASSERT_TRUE(eventually([&] { return store.pool()->stats().idle == 0; }));
    for (ReadTask& read : pending) read.cancel();
    for (ReadTask& read : pending) {
      auto outcome = read.join();
      ASSERT_TRUE(outcome.ok());
      ASSERT_FALSE(outcome->ok());
      EXPECT_EQ(outcome->error().display(), "PostgreSQL store failed: operation cancelled");
    }

    // A file read, which runs on the blocking pool, answers while the server
    // still sleeps.
    ReadTask file_read = spawn_async(files->async_get(file_id));
    EXPECT_TRUE(file_read.wait_for(kPrompt)) << "a file read waited on the frozen server";

    // The reads' connections are closed at once, their cancel requests'
    // sockets when the requests' time limit ends.
    EXPECT_TRUE(eventually([&] { return sockets_to(port) == 0; })) << sockets_to(port) << " sockets open";
    EXPECT_EQ(store.pool()->stats().open, 0u);

    frozen.thaw();
    auto file_outcome = file_read.join();
    ASSERT_TRUE(file_outcome.ok());
    ASSERT_TRUE(file_outcome->ok()) << file_outcome->error();
    EXPECT_EQ((**file_outcome)->view(), "a file beside it");
    // The server, awake, serves the store again.
    auto after = spawn_async(store.async_get(id)).join();
    ASSERT_TRUE(after.ok());
    ASSERT_TRUE(after->ok()) << after->error();
    EXPECT_EQ((**after)->view(), "read while frozen");
  }
}

}  // namespace
}  // namespace tolvek_store
