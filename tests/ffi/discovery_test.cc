// Storage discovery against scripted catalogs: which endpoint answers, the
// errors that move on to the next endpoint and the ones that end the
// search, the backend names, and opening what the catalog names, each run
// as a task from the test's thread; then discoveries pending at once on a
// listener that never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/run_to_end.h"
#include "ffi/discovery.h"
#include "runtime/async_runtime.h"
#include "runtime/manual_clock.h"
#include "tests/support/messages.h"
#include "tests/support/scripted_server.h"
#include "tests/support/silent_listener.h"

namespace tolvek_ffi_test {
namespace {

using tolvek_ffi::ErrorKind;
using tolvek_ffi::FfiError;
using tolvek_ffi::StorageDiscovery;
using tolvek_store::discovery::DiscoveredStoreSpec;
using tolvek_test::run_to_end;
using tolvek_test::Script;
using tolvek_test::ScriptedServer;
namespace msg = tolvek_test::msg;
namespace paths = tolvek_test::paths;
namespace pb = tolvek_protocol::pb;
namespace fs = std::filesystem;

std::string uri(const ScriptedServer& s) { return "http://" + s.endpoint(); }
std::string refused() { return "http://127.0.0.1:" + std::to_string(tolvek_test::refused_port()); }

// The defaults for the tests against scripted servers: database "people", token "tok" and, in the
// last field, no TLS options, so the connection is plain text. The request test reads the first
// two back from what the server received. The TLS test builds its own StorageDiscovery because it
// needs that last field set.
StorageDiscovery discovery(std::vector<std::string> endpoints) {
  return StorageDiscovery{std::move(endpoints), "people", std::string("tok"), std::nullopt};
}

// Turns a scripted response back into the connection message, so the mapping functions can be
// tested without a server. A value-returning function cannot use ASSERT, so a response that fails
// to parse marks the test as failed and still returns whatever storage was read.
pb::StorageConnection parse_storage(const std::string& response) {
  pb::GetStorageInfoResponse r;
  EXPECT_TRUE(r.ParseFromString(response));
  return r.storage();
}

// Runs only the catalog search and returns the raw connection message. Nothing is opened, so a
// success here says nothing about whether the named storage can be reached.
tolvek_ffi::FfiResult<pb::StorageConnection> fetch(StorageDiscovery d) {
  return run_to_end(tolvek_ffi::async_fetch_storage_connection(std::move(d)));
}

// Runs the search and reduces the answer to the backend's name. It succeeds even for storage that
// cannot be opened, as the PostgreSQL test below shows.
tolvek_ffi::FfiResult<std::string> backend_name(StorageDiscovery d) {
  return run_to_end(tolvek_ffi::async_discover_storage_backend(std::move(d)));
}

// Runs the whole path: search the endpoints, map the answer to a store spec and open that store.
// Errors from any of these steps come back through the one result.
tolvek_ffi::FfiResult<tolvek_store::discovery::DiscoveredStore> discover(StorageDiscovery d) {
  return run_to_end(tolvek_ffi::async_discover_storage(std::move(d)));
}

// The opening half alone, fed with a connection message made by the test, so a failure cannot come
// from the search.
tolvek_ffi::FfiResult<tolvek_store::discovery::DiscoveredStore> open(pb::StorageConnection connection) {
  return run_to_end(tolvek_ffi::async_open_discovered_storage(std::move(connection)));
}

// Expected in two different situations: the catalog answers without any storage, and it answers
// with storage that has no backend set. It carries no gRPC code because the call itself succeeded.
const FfiError kNoBackend("transactor returned no direct-storage backend", std::nullopt, ErrorKind::Storage);

// Gives each test its own data directory with the layout a file-system store needs, plus two
// scripted servers for tests in which the order of endpoints matters.
class DiscoveryTest : public ::testing::Test {
 protected:
  DiscoveryTest() {
    // The process id and the test name keep tests apart when several processes run them at the
    // same time.
    dir_ = fs::temp_directory_path() / ("tolvek-ffi-discovery-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed leaves its directory behind, and process ids are reused, so old
    // content is cleared before the layout is made.
    fs::remove_all(dir_);
    // The catalog names dir_ itself, while the store lives in its "store" subdirectory. Opening
    // needs the roots directory there: the test that removes it gets an error instead of a store.
    fs::create_directories(dir_ / "store" / "blobs");
    fs::create_directories(dir_ / "store" / "roots");
  }
  ~DiscoveryTest() override { fs::remove_all(dir_); }

  fs::path dir_;
  ScriptedServer a_;
  ScriptedServer b_;
};

// The standing script answers every call, so the same server serves the fetch, the naming and the
// opening, each of which asks the catalog again.
TEST_F(DiscoveryTest, FilesystemStorageIsFoundNamedAndOpened) {
  a_.set_standing(paths::kGetStorageInfo, Script().send(msg::storage_filesystem(dir_.string(), 12)));
  auto connection = fetch(discovery({uri(a_)}));
  ASSERT_TRUE(connection.ok()) << connection.error();
  EXPECT_EQ(connection->filesystem().data_dir(), dir_.string());

  // The request names the database and carries the token.
  const auto calls = a_.calls(paths::kGetStorageInfo);
  // Counted before the two later searches, which would add calls of their own.
  ASSERT_EQ(calls.size(), 1u);
  pb::GetStorageInfoRequest request;
  ASSERT_TRUE(request.ParseFromString(calls[0].request));
  EXPECT_EQ(request.database(), "people");
  // Comparing the whole vector also proves that the header was sent exactly once.
  EXPECT_EQ(calls[0].authorization, std::vector<std::string>{"Bearer tok"});

  EXPECT_EQ(backend_name(discovery({uri(a_)})).value(), "filesystem");
  auto store = discover(discovery({uri(a_)}));
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_NE(store->filesystem(), nullptr);
}

TEST_F(DiscoveryTest, FilesystemWithoutRootsIsUnreachable) {
  // fs::remove takes away an empty directory only, which is what the fixture made. The store
  // directory and its blobs stay, so the missing roots directory is the one cause of the error.
  fs::remove(dir_ / "store" / "roots");
  a_.set_standing(paths::kGetStorageInfo, Script().send(msg::storage_filesystem(dir_.string())));
  auto store = discover(discovery({uri(a_)}));
  ASSERT_FALSE(store.ok());
  // The message names the store directory, not the missing subdirectory, and there is no gRPC code
  // since the catalog answered normally and the failure is local.
  EXPECT_EQ(store.error(), FfiError("the transactor's local storage at " + (dir_ / "store").string() +
                                        " is not reachable from this process",
                                    std::nullopt, ErrorKind::Storage));
}

// Pure mapping without network or disk: /srv/data need not exist. A connection maps to a spec that
// can be opened, to a text saying why it cannot, or to nothing when no backend is set.
TEST(StoreSpec, EachBackendMapsToASpecATextOrNothing) {
  using Outcome = tolvek_ffi::StoreSpecOutcome;
  auto spec_of = [](const std::string& response) {
    return tolvek_ffi::store_spec_from_connection(parse_storage(response));
  };

  // The trailing slash must not disturb the join: "/srv/data/" and "store" give /srv/data/store.
  Outcome fs_spec = spec_of(msg::storage_filesystem("/srv/data/"));
  ASSERT_TRUE(std::holds_alternative<DiscoveredStoreSpec>(fs_spec));
  EXPECT_EQ(std::get<DiscoveredStoreSpec::Filesystem>(std::get<DiscoveredStoreSpec>(fs_spec).variant()).root,
            fs::path("/srv/data/store"));
  Outcome empty_dir = spec_of(msg::storage_filesystem(""));
  EXPECT_EQ(
      std::get<DiscoveredStoreSpec::Filesystem>(std::get<DiscoveredStoreSpec>(empty_dir).variant()).root,
      fs::path("store"));

  // The connection string is handed on unchanged, neither parsed nor completed, so the host does
  // not have to exist here.
  Outcome pg = spec_of(msg::storage_postgres("host=db user=me password=x"));
  ASSERT_TRUE(std::holds_alternative<DiscoveredStoreSpec>(pg));
  EXPECT_EQ(
      std::get<DiscoveredStoreSpec::Postgres>(std::get<DiscoveredStoreSpec>(pg).variant()).connection_string,
      "host=db user=me password=x");

  tolvek::v1::S3Storage s3;
  s3.set_bucket("b");
  // The text is expected twice for each backend, once as the mapping's outcome and once as the
  // message of the error from opening. The two must stay the same words.
  struct TextCase {
    std::string response;
    const char* text;
    const char* name;
  };
  for (const TextCase& c : std::vector<TextCase>{
           {msg::storage_memory(), "memory storage is confined to the transactor process", "memory"},
           {msg::storage_turso("/x.db"), "this build lacks Turso direct-storage support", "turso"},
           {msg::storage_s3(s3), "this build lacks S3 direct-storage support", "s3"}}) {
    // Holding a string means the backend was recognised but cannot be opened from here, which is
    // different from the monostate of an unset backend.
    Outcome o = spec_of(c.response);
    ASSERT_TRUE(std::holds_alternative<std::string>(o)) << c.name;
    EXPECT_EQ(std::get<std::string>(o), c.text);
    // Named even though this build cannot open it.
    EXPECT_EQ(tolvek_ffi::storage_backend_name(parse_storage(c.response)).value(), c.name);
    // Opening stops at the mapping's text and wraps it as a Storage error, so no store is touched
    // for these backends.
    auto opened = open(parse_storage(c.response));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), FfiError(c.text, std::nullopt, ErrorKind::Storage));
  }
  // Nothing at all rather than a text: callers turn this outcome into kNoBackend, as
  // StorageWithoutABackendIsFetchedButNeitherNamedNorOpened shows.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(spec_of(msg::storage_no_backend())));
  // The name depends on which backend is set, not on its content: "x" is no usable connection
  // string and still gives "postgres".
  EXPECT_EQ(tolvek_ffi::storage_backend_name(parse_storage(msg::storage_postgres("x"))).value(), "postgres");
  // The order counts in this comparison. Memory, turso and s3 are absent, in line with the three
  // texts above.
  EXPECT_EQ(tolvek_ffi::compiled_storage_backends(), (std::vector<std::string>{"filesystem", "postgres"}));
}

TEST_F(DiscoveryTest, PostgresThatRefusesConnectionsIsAStorageError) {
  // Nothing listens on the port, so the connection is refused. The connect_timeout of two seconds
  // limits the wait should the attempt hang instead.
  a_.set_standing(paths::kGetStorageInfo,
                  Script().send(msg::storage_postgres(
                      "host=127.0.0.1 port=" + std::to_string(tolvek_test::refused_port()) +
                      " user=nobody dbname=none connect_timeout=2")));
  // Naming does not connect: the name comes back although the server named in the string is
  // unreachable.
  EXPECT_EQ(backend_name(discovery({uri(a_)})).value(), "postgres");
  auto store = discover(discovery({uri(a_)}));
  ASSERT_FALSE(store.ok());
  // Kind, code and text are checked one by one because the rest of the message comes from the
  // driver and can differ between systems. The rfind call with position 0 is a test for the
  // prefix.
  EXPECT_EQ(store.error().kind(), ErrorKind::Storage);
  EXPECT_FALSE(store.error().grpc_code());
  EXPECT_EQ(store.error().message().rfind("PostgreSQL connection pool", 0), 0u) << store.error();
}

// Only errors move the search on. A successful answer is final even when it holds no storage, so
// the second server, which has a usable one, must never be asked.
TEST_F(DiscoveryTest, AnAnswerWithoutStorageEndsTheSearch) {
  a_.set_standing(paths::kGetStorageInfo, Script().send(msg::storage_absent(4)));
  b_.set_standing(paths::kGetStorageInfo, Script().send(msg::storage_filesystem(dir_.string())));
  auto r = fetch(discovery({uri(a_), uri(b_)}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kNoBackend);
  EXPECT_TRUE(b_.calls(paths::kGetStorageInfo).empty());
}

// Fetching hands back the message as it came, without looking for a backend. Naming and opening
// both need one, and fail with the same error.
TEST_F(DiscoveryTest, StorageWithoutABackendIsFetchedButNeitherNamedNorOpened) {
  a_.set_standing(paths::kGetStorageInfo, Script().send(msg::storage_no_backend()));
  auto r = fetch(discovery({uri(a_)}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(backend_name(discovery({uri(a_)})).error(), kNoBackend);
  EXPECT_EQ(discover(discovery({uri(a_)})).error(), kNoBackend);
}

// With no endpoint tried there is no last error to report, so the search falls back to a general
// text of kind ConnectionFailed.
TEST(Discovery, AnEmptyEndpointListFails) {
  auto r = fetch(discovery({}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), FfiError("no transactor endpoint accepted storage discovery", std::nullopt,
                                ErrorKind::ConnectionFailed));
}

// The description of the status code stands in single quotes and the server's own message in
// double quotes, the form that error_test.cc checks for every code.
const char* kUnauthenticatedText =
    "code: 'The request does not have valid authentication credentials', message: \"bad token\"";

// A rejected token does not end the search, since the next endpoint may still accept it. When no
// endpoint is left, the rejection is what the caller sees, with code 16.
TEST_F(DiscoveryTest, UnauthenticatedThenAGoodEndpoint) {
  a_.set_standing(paths::kGetStorageInfo, Script().finish(grpc::UNAUTHENTICATED, "bad token"));
  b_.set_standing(paths::kGetStorageInfo, Script().send(msg::storage_postgres("host=db")));
  auto r = fetch(discovery({uri(a_), uri(b_)}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->postgres().connection_string(), "host=db");

  auto alone = fetch(discovery({uri(a_)}));
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error(), FfiError(kUnauthenticatedText, 16, ErrorKind::Authentication));
}

// Each failing endpoint replaces the last error; the list's last one is
// reported.
TEST_F(DiscoveryTest, TheLastEndpointsErrorIsReported) {
  a_.set_standing(paths::kGetStorageInfo, Script().finish(grpc::UNAVAILABLE, "draining"));
  b_.set_standing(paths::kGetStorageInfo, Script().send(msg::storage_filesystem(dir_.string())));
  struct Case {
    std::vector<std::string> endpoints;
    FfiError expected;
  };
  // The first two cases hold the same endpoints in opposite order. With the refused one last, the
  // 14 and "draining" of the other are lost and a transport error without code remains. With it
  // first, the 14 is reported. Text that is no URI gives a Protocol error, as no connection can be
  // tried.
  const std::vector<Case> cases = {
      {{uri(a_), refused()}, FfiError("transport error", std::nullopt, ErrorKind::ConnectionFailed)},
      {{refused(), uri(a_)},
       FfiError("code: 'The service is currently unavailable', message: \"draining\"", 14,
                ErrorKind::ConnectionFailed)},
      {{"not a uri"}, FfiError("bad endpoint: invalid URI", std::nullopt, ErrorKind::Protocol)},
  };
  for (const Case& c : cases) {
    auto r = fetch(discovery(c.endpoints));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expected);
  }
  // A refused endpoint or one that is no URI is skipped for the next.
  for (const std::string& first : {refused(), std::string("not a uri")}) {
    // The second server's standing answer serves both rounds, so each kind of failure in first
    // place must lead to the same data directory.
    auto r = fetch(discovery({first, uri(b_)}));
    ASSERT_TRUE(r.ok()) << first << ": " << r.error();
    EXPECT_EQ(r->filesystem().data_dir(), dir_.string());
  }
}

// Counts the threads of this process through /proc, where Linux keeps one entry per thread.
std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Counts the open descriptors whose link in /proc reads "socket:" followed by an inode. Files,
// pipes and the directory being listed have other targets and are left out.
std::size_t process_sockets() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Other threads may close a descriptor between the listing and this read. The error_code form
    // skips such an entry instead of throwing.
    const auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// Polls every 5 ms for up to 10 seconds. The condition is tested before the deadline, so one that
// already holds returns without sleeping. A timeout gives false rather than a failure, which
// leaves the message to the caller.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Hundreds of discoveries pending on a catalog that never completes a TLS
// handshake hold no thread each; cancelled, they end at once and close
// their sockets. The connect
// timeout runs on the given clock, which never moves here.
TEST(AsyncDiscovery, PendingDiscoveriesHoldNoThreadsAndCancelledOnesCloseTheirSockets) {
  constexpr int kDiscoveries = 300;
  // It accepts connections but sends nothing, so each client stays in its handshake, waiting for
  // the server's reply.
  tolvek_test::SilentListener listener;
  // With time standing still no connect timeout can fire, so the tasks stay pending until the test
  // cancels them.
  auto clock = std::make_shared<tolvek_runtime::ManualClock>();
  const tolvek_runtime::Env env = tolvek_runtime::Env::real().with_clock(clock);
  // The last field is set, though empty, and that is what asks for TLS. The discovery() helper
  // leaves it out, and without a handshake to wait in this test would exercise another path.
  StorageDiscovery silent{{"http://127.0.0.1:" + std::to_string(listener.port())},
                          "people",
                          std::nullopt,
                          tolvek_ffi::ClientTlsOptions{}};
  // Warm up: the runtime and the completion driver exist.
  ASSERT_FALSE(run_to_end(tolvek_ffi::async_fetch_storage_connection(discovery({refused()}))).ok());
  // Taken after the warm-up, so threads that are started once per process do not count against the
  // discoveries.
  const std::size_t threads_before = process_threads();
  // Both ends of a connection live in this process, so 300 pending discoveries add about 600
  // sockets. Before the cancel at least 300 more than this baseline must be open, and afterwards
  // at most 300 more.
  const std::size_t sockets_before = process_sockets();

  std::vector<tolvek_runtime::TaskHandle<tolvek_ffi::FfiResult<pb::StorageConnection>>> tasks;
  for (int i = 0; i < kDiscoveries; ++i) {
    tasks.push_back(tolvek_runtime::spawn_async(tolvek_ffi::async_fetch_storage_connection(silent, env)));
  }
  // The counts below mean something only once every discovery has reached the listener. Taken
  // earlier, they would pass with tasks that had not yet connected.
  ASSERT_TRUE(eventually([&] { return listener.accepted() == kDiscoveries; })) << listener.accepted();
  // TLS handshakes run on gRPC's executor, whose threads grow with the
  // load up to its own cap; a thread per discovery would add hundreds.
  EXPECT_LE(process_threads(), threads_before + 16);
  // Each pending discovery holds its end and the listener the other; sockets
  // an earlier test left may close meanwhile, so only half are counted on.
  EXPECT_GE(process_sockets(), sockets_before + kDiscoveries);

  const auto cancelled_at = std::chrono::steady_clock::now();
  // All are cancelled before any is joined, so the time measured below covers them together and
  // does not grow with one wait after another.
  for (auto& task : tasks) task.cancel();
  for (int i = 0; i < kDiscoveries; ++i) {
    SCOPED_TRACE(i);
    // Polling first puts a limit on the wait: a task that ignored the cancel fails the test here
    // instead of blocking in the join.
    ASSERT_TRUE(eventually([&] { return tasks[i].is_finished(); }));
    // A cancelled task is dropped at its wait.
    auto outcome = tasks[i].join();
    // This is the outer result, that of the task. A discovery that had ended by itself would give
    // a success here, with its own error inside.
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), tolvek_runtime::RuntimeError::kCancelled);
  }
  // Two seconds for all 300, polling included. Ending them one by one at only 10 ms each would
  // already take three.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(2));
  // Only the listener's ends stay open, until it goes.
  EXPECT_TRUE(eventually([&] { return process_sockets() <= sockets_before + kDiscoveries; }))
      << process_sockets() << " sockets, " << sockets_before << " before";
}

// Opening PostgreSQL storage holds no blocking-pool thread while it waits
// for the server: with every pool thread's worth of opens stuck on a server
// that never answers, a file-system open, which needs the pool, still
// goes through.
TEST(AsyncDiscovery, OpensWaitingForPostgresLeaveTheBlockingPoolFree) {
  // A runtime of its own with just two blocking threads, so that two waiting opens would be enough
  // to fill the pool if each held one.
  tolvek_runtime::AsyncRuntime runtime({.worker_threads = 2, .blocking_threads = 2});
  tolvek_test::SilentListener listener;
  // Unlike the refused case above, this string sets no connect_timeout, so libpq's own limit does
  // not end the wait while the test runs.
  pb::StorageConnection silent_pg;
  silent_pg.mutable_postgres()->set_connection_string(
      "host=127.0.0.1 port=" + std::to_string(listener.port()) + " user=nobody dbname=none");
  // Read from the runtime rather than repeated, so the number of stuck opens follows the pool size
  // if that is changed.
  const int stuck = static_cast<int>(runtime.blocking_threads());
  std::vector<tolvek_runtime::TaskHandle<tolvek_ffi::FfiResult<tolvek_store::discovery::DiscoveredStore>>>
      opens;
  for (int i = 0; i < stuck; ++i) {
    opens.push_back(runtime.spawn(tolvek_ffi::async_open_discovered_storage(silent_pg)));
  }
  // The file-system open must start only once both PostgreSQL opens are waiting on the server.
  // Otherwise it could slip through a pool that was not yet under load.
  ASSERT_TRUE(eventually([&] { return listener.accepted() == stuck; })) << listener.accepted();

  const fs::path dir = fs::temp_directory_path() / ("tolvek-ffi-pool-free-" + std::to_string(::getpid()));
  // The same layout as in the fixture, without which the open would fail for a reason that has
  // nothing to do with the pool.
  fs::create_directories(dir / "store" / "blobs");
  fs::create_directories(dir / "store" / "roots");
  pb::StorageConnection on_disk;
  on_disk.mutable_filesystem()->set_data_dir(dir.string());
  // Stays empty if the run throws. The checks on the store are then skipped, while the stuck opens
  // are still cancelled and joined.
  std::optional<tolvek_ffi::FfiResult<tolvek_store::discovery::DiscoveredStore>> opened;
  EXPECT_NO_THROW(opened.emplace(
      run_to_end(tolvek_ffi::async_open_discovered_storage(on_disk), runtime, std::chrono::seconds(5))));
  if (opened) {
    ASSERT_TRUE(opened->ok()) << opened->error();
    EXPECT_NE((*opened)->filesystem(), nullptr);
  }
  // Nothing else ends these opens, as the server stays silent. They are cancelled together and
  // then joined, so none is still running when the listener and the runtime go out of scope. Their
  // results do not matter.
  for (auto& open : opens) open.cancel();
  for (auto& open : opens) (void)open.join();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tolvek_ffi_test
