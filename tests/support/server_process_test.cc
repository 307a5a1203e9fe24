// The standalone server as a process: it announces its endpoint, serves,
// answers commands on stdin, and exits cleanly and promptly on SIGTERM with
// calls in flight.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "protocol/codec.h"
#include "protocol/tolvek.grpc.pb.h"
#include "tests/support/control.h"

namespace tolvek_test {
namespace {

using namespace std::chrono_literals;

// A child running the server with pipes on stdin and stdout.
class ServerProcess {
 public:
  // `args` is taken by value so that each string is mutable and its `data()` gives the `char*`
  // that execv wants.
  explicit ServerProcess(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The child drops its own copy of the write end of its stdin pipe. With that copy open,
      // close_stdin() in the parent would never show up here as end of file.
      close(in[1]);
      close(out[0]);
      std::vector<char*> argv;
      std::string bin = TOLVEK_TEST_SERVER_PATH;
      argv.push_back(bin.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      // Reached only when execv fails. `_exit` skips the exit handlers and the stdio buffers that
      // fork copied from the test process; the parent then reads "<eof>" and gets exit status 127.
      _exit(127);
    }
    close(in[0]);
    // The parent must close its copy of the write end, or line() would block after the child has
    // ended instead of returning "<eof>".
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~ServerProcess() {
    // `pid_` is -1 once stop() has reaped the child, so a process id that the system may have
    // given away again is not signalled. After a failed assertion or a timeout in stop() the child
    // is still there, and is killed and reaped here.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (to_) fclose(to_);
    if (from_) fclose(from_);
  }

  // Blocks until the child ends a line or its stdout closes. A line of more than 4095 bytes comes
  // back in pieces over several calls.
  std::string line() {
    char buf[4096];
    if (!fgets(buf, sizeof buf, from_)) return "<eof>";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Sends one line and takes the next output line as its answer, so the two stay in step only
  // while each command prints one line. The flush matters: a stream over a pipe is fully buffered,
  // and the command would sit here while line() waits.
  std::string command(const std::string& cmd) {
    fputs((cmd + "\n").c_str(), to_);
    fflush(to_);
    return line();
  }
  void close_stdin() {
    fclose(to_);
    // Keeps the destructor from closing the stream a second time. command() must not be called
    // after this.
    to_ = nullptr;
  }
  // Sends `sig` and waits for the exit; the wait status, or -1 after 5 s.
  int stop(int sig) {
    // Signal 0 delivers nothing, so stop(0) just waits for a child that ends by itself.
    kill(pid_, sig);
    // 500 polls 10 ms apart make the 5 seconds.
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // This is the raw wait status: 0 means a normal exit with code 0, while a child killed by
        // an unhandled SIGTERM would give 15.
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

TEST(ServerProcessTest, ServesCommandsAndStopsOnSigterm) {
  ServerProcess p({});
  const std::string first = p.line();
  ASSERT_EQ(first.rfind("listening 127.0.0.1:", 0), 0u) << first;
  const std::string endpoint = first.substr(10);
  EXPECT_EQ(p.command("script Sync sync 11"), "ok");
  EXPECT_EQ(p.command("standing Subscribe handshake 0 0 0; hang"), "ok");

  auto channel = grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials());
  auto stub = tolvek::v1::Transactor::NewStub(channel);
  {
    grpc::ClientContext ctx;
    tolvek::v1::SyncResponse resp;
    ASSERT_TRUE(stub->Sync(&ctx, {}, &resp).ok());
    EXPECT_EQ(resp.basis_t(), 11u);
  }
  // A subscription left hanging must not hold up the stop.
  grpc::ClientContext sub_ctx;
  auto reader = stub->Subscribe(&sub_ctx, {});
  tolvek::v1::SubscribeItem item;
  // Waiting for the first item proves that the subscription is established on the server before
  // SIGTERM is sent.
  ASSERT_TRUE(reader->Read(&item));
  p.close_stdin();  // the end of the commands does not stop the server

  EXPECT_EQ(p.stop(SIGTERM), 0);  // exited, status 0
  EXPECT_FALSE(reader->Read(&item));
  EXPECT_FALSE(reader->Finish().ok());
}

TEST(ServerProcessTest, UnixSocketIsRemovedAndQuitStops) {
  const auto path =
      std::filesystem::temp_directory_path() / ("tolvek-tsp-" + std::to_string(getpid()) + ".sock");
  ServerProcess p({"--listen", "unix:" + path.string()});
  EXPECT_EQ(p.line(), "listening unix:" + path.string());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(p.command("followers"), "ok 0");
  // command() still waits for a line here and gets "<eof>" when the child's stdout closes; the
  // result is ignored.
  p.command("quit");  // no answer: the program ends
  EXPECT_EQ(p.stop(0), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ServerProcessTest, ToyTransactorPublishesToItsDataDir) {
  const auto dir = std::filesystem::temp_directory_path() / ("tolvek-tsp-toy-" + std::to_string(getpid()));
  // Clears what an earlier run with the same process id may have left, so the basis starts from an
  // empty store.
  std::filesystem::remove_all(dir);
  {
    // The inner scope ends the server before the directory is removed, also when an ASSERT leaves
    // the test early.
    ServerProcess p({"--toy", "--database", "orders", "--data-dir", dir.string(), "--heartbeat-ms", "50"});
    const std::string first = p.line();
    ASSERT_EQ(first.rfind("listening ", 0), 0u) << first;
    auto channel = grpc::CreateChannel(first.substr(10), grpc::InsecureChannelCredentials());
    auto transactor = tolvek::v1::Transactor::NewStub(channel);
    auto catalog = tolvek::v1::Catalog::NewStub(channel);

    using tolvek_edn::Edn;
    const Edn schema =
        Edn::Vector({Edn::Map({{Edn::keyword("db/ident"), Edn::keyword("order/id")},
                               {Edn::keyword("db/valueType"), Edn::keyword("db.type/long")},
                               {Edn::keyword("db/cardinality"), Edn::keyword("db.cardinality/one")}})});
    const auto bytes = tolvek_protocol::encode_edn(schema);
    {
      grpc::ClientContext ctx;
      tolvek::v1::TransactRequest req;
      req.set_tx_data(std::string(bytes.begin(), bytes.end()));
      tolvek::v1::TransactResponse resp;
      ASSERT_TRUE(transactor->Transact(&ctx, req, &resp).ok());
      EXPECT_EQ(resp.basis_t(), 1u);
    }
    const auto order = tolvek_protocol::encode_edn(Edn::Vector(
        {Edn::Vector({Edn::keyword("db/add"), Edn::Str("o"), Edn::keyword("order/id"), Edn::Long(7)})}));
    const std::string reply = p.command("transact-hex " + to_hex(std::string(order.begin(), order.end())));
    // The schema transaction took basis 1, so this one answers 2, followed by what the string "o"
    // in the datom resolved to.
    EXPECT_EQ(reply.rfind("ok 2 o=", 0), 0u) << reply;
    EXPECT_EQ(p.command("basis"), "ok 2 2");
    EXPECT_EQ(p.command("transact-hex 00"), "error tx-data must be a vector");
    {
      grpc::ClientContext ctx;
      tolvek::v1::GetStorageInfoResponse info;
      ASSERT_TRUE(catalog->GetStorageInfo(&ctx, {}, &info).ok());
      EXPECT_EQ(info.storage().filesystem().data_dir(), dir.string());
      // Still 2: the rejected transact-hex above did not advance the basis.
      EXPECT_EQ(info.basis_t(), 2u);
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "store" / "roots" / "db:orders"));
    EXPECT_TRUE(std::filesystem::exists(dir / "store" / "roots" / "meta:orders"));
    EXPECT_EQ(p.stop(SIGTERM), 0);
  }
  std::filesystem::remove_all(dir);
}

TEST(ServerProcessTest, BadArgumentsExitWithUsage) {
  ServerProcess p({"--frobnicate"});
  EXPECT_EQ(p.line(), "<eof>");
  const int status = p.stop(0);
  // A timeout fails here too, since -1 does not decode as a normal exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace tolvek_test
