/*
 * Out-of-line halves of the helpers the segment cache tests share. The reader and the file system
 * each guard their state with their own mutex, so tests can steer them while cache threads are
 * inside: a read is counted, held at the gate and only then answered, and a file operation
 * consults the hook before it reaches the real file system. The directory fixture opens caches
 * over that file system, but reads and writes files directly, so a hook does not affect the test's
 * own inspection.
 */
#include "segment_cache_fixture.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "common/eventually.h"
#include "runtime/async_blocking.h"

namespace tolvek_store::testing {

using tolvek_core::Err;
using tolvek_core::Result;
namespace fs = std::filesystem;

// mkdtemp replaces the trailing X characters in the buffer it is given, so the template must be a
// mutable string, and path_ is set only after the call. The error_code overload makes a missing
// /dev/shm select the temporary directory instead of throwing.
ScratchDir::ScratchDir() {
  std::error_code ec;
  const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string templ = (base / "tolvek-cache-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

// A destructor must not throw, so a failed removal is ignored through the error_code overload.
ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// A xorshift generator, so the bytes depend on nothing but the arguments. One seed gives one
// stream: 100 bytes of seed 1 are the first 100 of its 300. The seed is multiplied as an int,
// which holds up to seed 271181.
std::string blob_text(std::size_t size, int seed) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u ^ static_cast<std::uint32_t>(seed * 7919 + 1);
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

std::uint64_t metric(const std::array<std::uint64_t, SegmentCacheMetrics::kCount>& values,
                     std::string_view name) {
  const auto& names = SegmentCacheMetrics::kNames;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Names and values are parallel arrays: the position of the name is the position of its value.
    if (names[i] == name) return values[i];
  }
  throw std::invalid_argument("no segment cache metric named " + std::string(name));
}

// calls_ changes under mu_ and is followed by a notify, so no wakeup is lost. The count covers the
// reader's whole life, not one round.
bool ScriptedReader::wait_for_calls(int n) const {
  std::unique_lock lock(mu_);
  return cond_.wait_for(lock, tolvek_test::kPatience, [&] { return calls_.load() >= n; });
}

asio::awaitable<Result<std::optional<SharedBytes>, StoreError>> ScriptedReader::async_read_segment(
    BlobId id) const {
  // Named, not a temporary of the co_await (GCC 12 may destroy those twice).
  auto read = [this, id = std::move(id)] { return read_at_gate(id); };
  // The closure owns the id but only points to the reader, which must therefore outlive the read.
  co_return co_await tolvek_runtime::run_blocking(std::move(read));
}

// The call is counted before it waits, which lets wait_for_calls see reads still held at the gate.
// The answer is picked after the gate opens, so blobs or scripts added meanwhile still count.
Result<std::optional<SharedBytes>, StoreError> ScriptedReader::read_at_gate(const BlobId& id) const {
  std::unique_lock lock(mu_);
  ++calls_;
  cond_.notify_all();
  cond_.wait(lock, [&] { return gate_open_; });
  Answer answer = Missing{};
  // A script is used up from the front, then the blob table takes over: with an error and a text
  // scripted, the first call fails, the second gets the text and the third looks in the table.
  if (auto it = scripts_.find(id); it != scripts_.end() && !it->second.empty()) {
    answer = std::move(it->second.front());
    it->second.pop_front();
  } else if (auto blob = blobs_.find(id); blob != blobs_.end()) {
    answer = blob->second;
  }
  if (auto* text = std::get_if<std::string>(&answer)) return std::optional(SharedBytes::copy_of(*text));
  if (auto* error = std::get_if<StoreError>(&answer)) return Err{*error};
  // Missing is a successful result holding no bytes, distinct from an error.
  return std::optional<SharedBytes>();
}

std::optional<IoError> FaultyCacheFs::fault(std::string_view op, const fs::path& path) const {
  std::shared_ptr<const Hook> hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  // Called without the lock: a hook may block to hold an operation open.
  return hook && *hook ? (*hook)(op, path) : std::nullopt;
}

// Expands to two statements, so it must be the whole body of a method. The qualified call goes to
// the base class; an unqualified one would dispatch back to the override and recurse.
#define TOLVEK_FORWARD(op, path, call)                      \
  if (auto failure = fault(op, path)) return Err{*failure}; \
  return FileSystemWrapper::call

Result<void, IoError> FaultyCacheFs::create_dir_all(const fs::path& path) const {
  TOLVEK_FORWARD("create_dir_all", path, create_dir_all(path));
}
Result<void, IoError> FaultyCacheFs::set_mode(const fs::path& path, mode_t mode) const {
  TOLVEK_FORWARD("set_mode", path, set_mode(path, mode));
}
Result<LockedFile, IoError> FaultyCacheFs::lock_exclusive(const fs::path& path) const {
  TOLVEK_FORWARD("lock_exclusive", path, lock_exclusive(path));
}
Result<std::vector<DirEntry>, IoError> FaultyCacheFs::list_dir(const fs::path& path) const {
  TOLVEK_FORWARD("list_dir", path, list_dir(path));
}
Result<std::uint64_t, IoError> FaultyCacheFs::file_size(const fs::path& path) const {
  TOLVEK_FORWARD("file_size", path, file_size(path));
}
Result<void, IoError> FaultyCacheFs::remove_file(const fs::path& path) const {
  TOLVEK_FORWARD("remove_file", path, remove_file(path));
}
Result<SharedBytes, IoError> FaultyCacheFs::read_file(const fs::path& path) const {
  TOLVEK_FORWARD("read_file", path, read_file(path));
}
Result<tolvek_core::SharedBytes, IoError> FaultyCacheFs::read_object(const fs::path& path,
                                                                     std::uint64_t size) const {
  TOLVEK_FORWARD("read_object", path, read_object(path, size));
}
Result<Bytes, IoError> FaultyCacheFs::read_regular_file(const fs::path& path, std::uint64_t max_size) const {
  TOLVEK_FORWARD("read_regular_file", path, read_regular_file(path, max_size));
}
Result<void, IoError> FaultyCacheFs::write_file(const fs::path& path, ByteView bytes, WriteMode how,
                                                std::optional<mode_t> mode) const {
  TOLVEK_FORWARD("write_file", path, write_file(path, bytes, how, mode));
}
Result<void, IoError> FaultyCacheFs::rename(const fs::path& from, const fs::path& to) const {
  // The hook sees the source path only; the destination is not passed to it.
  TOLVEK_FORWARD("rename", from, rename(from, to));
}
Result<void, IoError> FaultyCacheFs::sync_dir(const fs::path& path) const {
  TOLVEK_FORWARD("sync_dir", path, sync_dir(path));
}
Result<void, IoError> FaultyCacheFs::sync_file_system(const fs::path& path) const {
  TOLVEK_FORWARD("sync_file_system", path, sync_file_system(path));
}

#undef TOLVEK_FORWARD

std::unique_ptr<SegmentCache> CacheDirFixture::open(std::uint64_t capacity, std::uint64_t memory) const {
  auto cache = try_open(capacity, memory);
  // Throws because gtest's fatal assertions need a function returning void.
  if (!cache.ok()) throw std::runtime_error("cannot open cache: " + cache.error().message());
  return std::move(cache).value();
}

void CacheDirFixture::expect_owned_until_released(std::unique_ptr<SegmentCache>& holder) const {
  auto second = try_open(1 << 20, 0);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), IoErrorKind::WouldBlock);
  EXPECT_EQ(second.error().message(),
            "segment cache directory is already owned: Resource temporarily unavailable (os error 11)");
  holder.reset();
  // The reopened cache is a temporary, gone at the end of this statement, so the directory is not
  // left owned.
  EXPECT_TRUE(try_open(1 << 20, 0).ok());
}

// Throws on a file that cannot be opened, so check exists first where absence is expected. An
// empty file gives an empty string.
std::string CacheDirFixture::read(const fs::path& relative) const {
  std::ifstream in(dir_path_ / relative, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + relative.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void CacheDirFixture::write(const fs::path& relative, std::string_view bytes) const {
  fs::create_directories((dir_path_ / relative).parent_path());
  write_file(dir_path_ / relative, bytes);
}

bool CacheDirFixture::exists(const fs::path& relative) const {
  std::error_code ec;
  // Links are not followed, so a dangling symlink exists. A status error other than absence also
  // counts as existing.
  return fs::symlink_status(dir_path_ / relative, ec).type() != fs::file_type::not_found;
}

}  // namespace tolvek_store::testing
