// The disk tier: layout, reopening, verification, capacity and eviction,
// failure reporting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <latch>
#include <thread>

#include "common/eventually.h"
#include "runtime/async_runtime.h"
#include "runtime/error.h"
#include "segment_cache_fixture.h"

namespace tolvek_store {
namespace {

namespace fs = std::filesystem;
using testing::id_of;
using testing::text_of;
using tolvek_runtime::EventField;

// Each test drives a cache through a directory owned by the fixture, then checks it from two
// sides: the files on disk and the index and metrics the cache keeps. Faults and pauses come from
// a hook on the fixture's file system, which sees the operation name and path and may block or
// return an error. A cache has to be closed before its files are edited by hand or the directory
// is opened again, hence the inner scopes and resets.
class SegmentCacheDiskTest : public ::testing::Test, protected testing::CacheDirFixture {
 protected:
  // Loads `text` through the cache (the reader knows it) and checks the answer.
  void load(SegmentCache& cache, const std::string& text) {
    // Repeated loads of one text are fine, and whether the reader was really asked shows only in
    // `reader.calls()`. A failed ASSERT here leaves this helper but not the calling test, which
    // runs on.
    reader.put(text);
    auto got = testing::get_or_load(cache, id_of(text), reader);
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(text_of(**got), text);
  }
  // Builds one index line: id, size and generation separated by single spaces. For `a` at
  // generation 1 that is its hex followed by " 100 1" and a newline.
  std::string line(const std::string& text, std::uint64_t generation) const {
    return id_of(text).hex() + " " + std::to_string(text.size()) + " " + std::to_string(generation) + "\n";
  }
  // The mask keeps the permission bits together with setuid, setgid and sticky, so an unexpected
  // special bit also fails a comparison. An empty relative path names the cache directory itself.
  mode_t mode_of(const fs::path& relative) const {
    struct stat st;
    EXPECT_EQ(::stat((dir() / relative).c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  testing::ScriptedReader reader;
  // Sizes are fixed because the capacity tests compute with them. With the 96 bytes charged per
  // entry, a, b and c cost 196, 296 and 396.
  const std::string a = testing::blob_text(100, 1);
  const std::string b = testing::blob_text(200, 2);
  const std::string c = testing::blob_text(300, 3);
};

// Closing the first cache persists its index; the second must read it back unchanged. The loads
// give a generation 1 and b generation 2, and the disk hit after reopening moves a on to 3.
TEST_F(SegmentCacheDiskTest, ReopenKeepsTheIndexAndServesFromDisk) {
  {
    auto cache = open(1 << 20);
    load(*cache, a);
    load(*cache, b);
  }
  // Sorted by id text, generations in admission order.
  std::string expected = id_of(a).hex() < id_of(b).hex() ? line(a, 1) + line(b, 2) : line(b, 2) + line(a, 1);
  EXPECT_EQ(read("index"), expected);
  EXPECT_EQ(read(object(id_of(a))), a);
  {
    auto cache = open(1 << 20);
    EXPECT_EQ(read("index"), expected);
    EXPECT_EQ(cache->metrics()->disk_entries, 2u);
    // 100 + 200 bytes plus 96 for each of the two entries gives 492.
    EXPECT_EQ(cache->metrics()->disk_bytes, a.size() + b.size() + 2 * 96);
    // The memory tier of a newly opened cache is empty, so this load has to come from disk.
    load(*cache, a);
    EXPECT_EQ(reader.calls(), 2);  // only the two first loads
    EXPECT_EQ(cache->metrics()->disk_hits, 1u);
  }
  // The hit's generation reached the index at shutdown.
  EXPECT_NE(read("index").find(line(a, 3)), std::string::npos);
}

TEST_F(SegmentCacheDiskTest, DirectoryAndFileModes) {
  ::umask(022);
  auto cache = open(1 << 20);
  load(*cache, a);
  // Under umask 022 plain creation would give at most 0755 for directories and 0644 for files. The
  // 0700 and 0600 below therefore depend on modes narrower than the umask, while the index stays
  // readable by others.
  EXPECT_EQ(mode_of(""), 0700u);
  EXPECT_EQ(mode_of("objects"), 0700u);
  EXPECT_EQ(mode_of("tmp"), 0700u);
  EXPECT_EQ(mode_of(object(id_of(a)).parent_path()), 0700u);
  EXPECT_EQ(mode_of(object(id_of(a))), 0600u);
  EXPECT_EQ(mode_of("index"), 0644u);
}

// Every kind of damage must end the same way: the entry is dropped, the reader is asked once more
// and the object is written again. The first case keeps the size at 100 bytes, so a size check
// alone would not catch it. A deleted file counts as a corrupt entry too.
TEST_F(SegmentCacheDiskTest, BadObjectIsDiscardedAndLoadedAgain) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
  } cases[] = {
      {"same size, other bytes",
       [&](const fs::path& p) { testing::write_file(p, std::string(a.size(), 'x')); }},
      {"truncated", [&](const fs::path& p) { testing::write_file(p, a.substr(1)); }},
      {"grown", [&](const fs::path& p) { testing::write_file(p, a + "x"); }},
      {"deleted", [&](const fs::path& p) { fs::remove(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory. The cache of the previous case was destroyed at
    // the end of its loop body, so nothing owns the directory any more.
    fs::remove_all(dir());
    auto cache = open(1 << 20);
    load(*cache, a);
    // Without this the memory copy would answer the second load and the spoiled object would not
    // be read.
    testing::steps(cache).memory_remove(id_of(a));
    c.spoil(dir() / object(id_of(a)));
    const int calls = reader.calls();
    load(*cache, a);
    EXPECT_EQ(reader.calls(), calls + 1);
    const auto& m = *cache->metrics();
    EXPECT_EQ(m.disk_corrupt_discarded, 1u);
    EXPECT_EQ(m.disk_misses, 2u);  // the first load's probe and the bad read
    EXPECT_EQ(read(object(id_of(a))), a);
    // One entry again, so the reload replaced the discarded one instead of leaving the index
    // empty.
    EXPECT_EQ(testing::steps(cache).disk_index().size(), 1u);
  }
}

// Opening reconciles the index with the objects actually present: an object without a line is
// adopted, a line without an object is dropped, and regular files that do not fit the layout are
// removed from `tmp` and from the subdirectories of `objects`.
TEST_F(SegmentCacheDiskTest, OpeningTidiesTheDirectory) {
  {
    auto cache = open(1 << 20);
    load(*cache, a);
  }
  const BlobId unknown = id_of(b);
  write(object(unknown), b);                       // an object the index does not know
  write("tmp/" + id_of(c).hex() + "-7", c);        // an interrupted admission
  fs::create_directories(dir() / "tmp" / "keep");  // not a regular file: stays
  write("objects/zz/junk", "x");                   // not a blob name
  write("objects/" + id_of(c).hex().substr(0, 3) + "/" + id_of(c).hex().substr(3),
        c);                                                      // 3 + 61: wrong layout
  write("objects/stray", "x");                                   // not in a subdirectory: left alone
  write("index", read("index") + id_of(c).hex() + " 300 99\n");  // a line without its object
  auto cache = open(1 << 20);
  EXPECT_FALSE(exists("tmp/" + id_of(c).hex() + "-7"));
  EXPECT_TRUE(exists("tmp/keep"));
  EXPECT_FALSE(exists("objects/zz/junk"));
  EXPECT_FALSE(exists("objects/" + id_of(c).hex().substr(0, 3) + "/" + id_of(c).hex().substr(3)));
  EXPECT_TRUE(exists("objects/stray"));
  // The stale line is gone; the unknown object comes after the largest
  // generation the index had (99, from the stale line).
  const DiskIndex index = testing::steps(cache).disk_index();
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at(id_of(a)).generation, 1u);
  // Adopted with its size of 200 and generation 99 + 1 = 100. The stale line still counts towards
  // the maximum although it is dropped itself.
  EXPECT_EQ(index.at(unknown), (DiskEntry{b.size(), 100}));
  EXPECT_EQ(read("index").find(id_of(c).hex()), std::string::npos);
}

// Without an index the admission order is lost, so the test asks only that the three objects get
// distinct generations starting at 1, not which object gets which. The set would shrink if two
// shared a number.
TEST_F(SegmentCacheDiskTest, MissingIndexIsRebuiltFromObjects) {
  {
    auto cache = open(1 << 20);
    load(*cache, a);
    load(*cache, b);
    load(*cache, c);
  }
  fs::remove(dir() / "index");
  auto cache = open(1 << 20);
  std::set<std::uint64_t> generations;
  for (const auto& [id, entry] : testing::steps(cache).disk_index()) generations.insert(entry.generation);
  EXPECT_EQ(generations, (std::set<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(exists("index"));
}

// The three samples are an empty line, a line with four fields instead of three, and a byte that
// is not valid text. In each case opening succeeds, keeps the bad file under another name and
// rebuilds the index from the objects.
TEST_F(SegmentCacheDiskTest, MalformedIndexIsSetAside) {
  const std::string bad_indexes[] = {"\n", id_of(a).hex() + " 1 2 3\n", "\xff\n"};
  for (const auto& bad : bad_indexes) {
    SCOPED_TRACE(bad);
    fs::remove_all(dir());
    {
      auto cache = open(1 << 20);
      load(*cache, a);
    }
    write("index", bad);
    auto cache = open(1 << 20);
    EXPECT_EQ(read("index.corrupt-1234"), bad);
    // The object outlived its index: it was found again by the scan and numbered from 1.
    EXPECT_EQ(testing::steps(cache).disk_index().at(id_of(a)).generation, 1u);
  }
}

// If the bad index cannot be moved away, opening fails instead of carrying on without the
// quarantine. The error keeps the kind of the failed rename and adds the reason to its message.
TEST_F(SegmentCacheDiskTest, IndexThatCannotBeSetAsideFailsTheOpening) {
  { auto cache = open(1 << 20); }
  write("index", "\n");
  // Set only after the first cache has closed, so that its own writes are not disturbed. The
  // condition matches the rename reported under the name `index`, which is the step that sets the
  // file aside.
  fs->set_hook([](std::string_view op, const fs::path& path) -> std::optional<IoError> {
    if (op == "rename" && path.filename() == "index") return IoError::from_errno(EACCES);
    return std::nullopt;
  });
  auto cache = try_open(1 << 20, 0);
  ASSERT_FALSE(cache.ok());
  EXPECT_EQ(cache.error().kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(cache.error().message(),
            "cannot quarantine corrupt cache index (malformed segment cache index): Permission denied (os "
            "error 13)");
}

TEST_F(SegmentCacheDiskTest, CapacityCountsSizePlus96) {
  const std::uint64_t capacity = 1000;
  auto cache = open(capacity);
  // The two sizes sit on either side of the limit: 904 + 96 = 1000 just fits, while 905 + 96 =
  // 1001 is one byte over and is rejected. The rejected blob is still answered, since `load`
  // checks that.
  const std::string fits = testing::blob_text(capacity - 96, 10),
                    too_big = testing::blob_text(capacity - 95, 11);
  load(*cache, too_big);
  EXPECT_EQ(cache->metrics()->disk_rejected_oversize, 1u);
  EXPECT_TRUE(testing::steps(cache).disk_index().empty());
  load(*cache, fits);
  EXPECT_EQ(cache->metrics()->disk_admitted, 1u);
  EXPECT_EQ(cache->metrics()->disk_bytes, capacity);
}

TEST_F(SegmentCacheDiskTest, EvictsTheLeastRecentlyUsed) {
  // Room for two of a, b, c (100 + 200 + 300 bytes, 96 each on top).
  auto cache = open(a.size() + c.size() + 2 * 96 + 10, a.size() + c.size());
  load(*cache, a);
  load(*cache, b);
  // Sends the next load of `a` to the disk, where the hit renews its generation from 1 to 3, past
  // b's 2.
  testing::steps(cache).memory_remove(id_of(a));
  load(*cache, a);  // a disk hit: a is now newer than b
  load(*cache, c);
  const DiskIndex index = testing::steps(cache).disk_index();
  EXPECT_TRUE(index.contains(id_of(a)));
  EXPECT_FALSE(index.contains(id_of(b)));
  EXPECT_FALSE(exists(object(id_of(b))));
  EXPECT_EQ(cache->metrics()->disk_evictions, 1u);
  // Evicted bytes count the blob's 200 bytes alone, without the 96 that capacity accounting adds.
  EXPECT_EQ(cache->metrics()->disk_evicted_bytes, b.size());
  // Evicted from disk means gone from memory too.
  EXPECT_EQ(testing::steps(cache).memory_order(), (std::vector<BlobId>{id_of(a), id_of(c)}));
}

TEST_F(SegmentCacheDiskTest, ReopeningWithLessCapacityEvicts) {
  {
    auto cache = open(1 << 20);
    load(*cache, a);
    load(*cache, b);
  }
  // The limit is 296 and the directory holds 492, so an entry must go during opening. Entry a has
  // the lower generation, and without it b fills the limit exactly.
  auto cache = open(b.size() + 96);
  EXPECT_EQ(testing::steps(cache).disk_index().size(), 1u);
  EXPECT_TRUE(testing::steps(cache).disk_index().contains(id_of(b)));
  EXPECT_EQ(cache->metrics()->disk_evictions, 0u);  // not counted while opening
}

// Evicting an entry whose file has already gone must count as success. If it failed, the same
// oldest entry would be picked again and every later admission would be refused.
TEST_F(SegmentCacheDiskTest, VictimDeletedFromOutsideDoesNotJamAdmissions) {
  auto cache = open(a.size() + b.size() + 2 * 96);
  load(*cache, a);
  load(*cache, b);
  fs::remove(dir() / object(id_of(a)));
  // c costs 396 against a limit of 492, so both a and b have to go. Of the 150-byte blobs, each
  // costing 246, the first displaces c, the second fills the limit at 492 and the third displaces
  // the first. With a and b that makes six admissions.
  load(*cache, c);  // needs a's room
  for (int i = 0; i < 3; ++i) load(*cache, testing::blob_text(150, 20 + i));
  const auto& m = *cache->metrics();
  EXPECT_EQ(m.disk_admit_failed, 0u);
  EXPECT_EQ(m.disk_admitted, 6u);
  EXPECT_TRUE(events->events().empty());
}

// A read pins its entry, and eviction passes over pinned entries to the next oldest. When the
// unpinned ones do not free enough room, the admission is refused and reported, yet the request
// still gets its bytes.
TEST_F(SegmentCacheDiskTest, EntriesBeingReadAreNotEvicted) {
  auto cache = open(a.size() + b.size() + 2 * 96, 0);
  load(*cache, a);
  load(*cache, b);
  // Hold a read of `a` inside the file system until the admission is done.
  std::latch reading(1), release(1);
  const fs::path a_path = dir() / object(id_of(a));
  // The hook holds references to the local latches, and `reading` may be counted down once only,
  // so `a` must be read a single time while the hook is set.
  fs->set_hook([&](std::string_view op, const fs::path& path) -> std::optional<IoError> {
    if (op == "read_object" && path == a_path) {
      reading.count_down();
      release.wait();
    }
    return std::nullopt;
  });
  std::thread reader_thread([&] { EXPECT_TRUE(testing::disk_get(*cache, id_of(a))); });
  // Waits until the read is inside the file system, so the pin is in place before any admission
  // looks for a victim.
  reading.wait();
  const std::string small = testing::blob_text(50, 30);
  // The small blob costs 146 and the cache is full at 492. Entry a is the oldest but pinned, so b
  // is evicted, leaving 196 + 146 = 342.
  load(*cache, small);  // b, not a, makes room
  EXPECT_TRUE(testing::steps(cache).disk_index().contains(id_of(a)));
  EXPECT_FALSE(testing::steps(cache).disk_index().contains(id_of(b)));
  // c needs 396, but with a pinned at 196 at most 296 of the 492 can be freed.
  load(*cache, c);  // would need a's room too: refused
  release.count_down();
  // Joining first makes sure that the read has finished and returned its pin before the next load,
  // and that no thread still uses the latches.
  reader_thread.join();
  const auto failed = events->with_message("segment cache could not make admission space");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].target, "tolvek_store::segment_cache");
  EXPECT_EQ(failed[0].fields,
            (std::vector<EventField>{{"error", "all cache eviction candidates are being read"},
                                     {"segment_id", id_of(c).hex()}}));
  EXPECT_EQ(cache->metrics()->disk_admit_failed, 1u);
  EXPECT_TRUE(testing::steps(cache).disk_index().contains(id_of(a)));
  // The read count went back: a can be evicted now.
  fs->set_hook(nullptr);
  // The same admission that was refused now succeeds by evicting a, which shows that the refusal
  // left nothing behind.
  load(*cache, c);
  EXPECT_FALSE(testing::steps(cache).disk_index().contains(id_of(a)));
}

// Cancelling the waiting task must release the pin at once, even though the file read cannot be
// interrupted. The limit of 196 holds just one 100-byte blob, so a second one gets in only if a
// can be evicted.
TEST_F(SegmentCacheDiskTest, AbandonedReadGivesItsReaderCountBack) {
  auto cache = open(a.size() + 96, 0);
  load(*cache, a);
  // Shared with the read job, which outlives this test's wait for it.
  auto reading = std::make_shared<std::latch>(1), release = std::make_shared<std::latch>(1);
  fs->set_hook([reading, release](std::string_view op, const fs::path&) -> std::optional<IoError> {
    if (op == "read_object") {
      reading->count_down();
      release->wait();
    }
    return std::nullopt;
  });
  // The caller stops waiting; the entry is neither served nor discarded.
  auto read = tolvek_runtime::AsyncRuntime::global().spawn(testing::steps(cache).async_disk_get(id_of(a)));
  // Cancelling before this point could stop the task before its read began, and the test would
  // prove nothing.
  reading->wait();
  read.cancel();
  ASSERT_TRUE(read.wait_for(tolvek_test::kPatience));
  auto outcome = read.join();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), tolvek_runtime::RuntimeError::kCancelled);
  EXPECT_TRUE(testing::steps(cache).disk_index().contains(id_of(a)));
  EXPECT_EQ(cache->metrics()->disk_corrupt_discarded, 0u);
  // Its object is evictable again although the abandoned read still runs.
  load(*cache, b.substr(0, a.size()));
  EXPECT_FALSE(testing::steps(cache).disk_index().contains(id_of(a)));
  // The job is still blocked in the hook; this lets its thread finish.
  release->count_down();
}

// Admitting an id that is already indexed writes no object and only raises its generation, here
// from 1 to 2, yet still counts as an admission. The hook leaves out `index.tmp`, because
// rewriting the index is allowed.
TEST_F(SegmentCacheDiskTest, AdmittingAnIndexedIdOnlyTouchesIt) {
  auto cache = open(1 << 20, 0);
  load(*cache, a);
  int writes = 0;
  fs->set_hook([&](std::string_view op, const fs::path& path) -> std::optional<IoError> {
    if (op == "write_file" && path.filename() != "index.tmp") ++writes;
    return std::nullopt;
  });
  testing::steps(cache).disk_admit(id_of(a), tolvek_core::SharedBytes::copy_of(a));
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(testing::steps(cache).disk_index().at(id_of(a)).generation, 2u);
  EXPECT_EQ(cache->metrics()->disk_admitted, 2u);
}

TEST_F(SegmentCacheDiskTest, UpperCaseObjectIsIndexedButNeverServed) {
  { auto cache = open(1 << 20); }
  std::string upper = id_of(a).hex();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Stored by hand under the two-part layout, first 2 characters then the rest, so that opening
  // accepts the name as a blob's.
  write(fs::path("objects") / upper.substr(0, 2) / upper.substr(2), a);
  auto cache = open(1 << 20);
  const BlobId upper_id = *BlobId::from_hex(upper);
  EXPECT_TRUE(testing::steps(cache).disk_index().contains(upper_id));
  // The bytes are those of `a`, but they do not verify against the upper-case spelling of the id,
  // so the read treats the entry as corrupt and drops it.
  EXPECT_FALSE(testing::disk_get(*cache, upper_id));
  EXPECT_EQ(cache->metrics()->disk_corrupt_discarded, 1u);
  EXPECT_FALSE(testing::steps(cache).disk_index().contains(upper_id));
}

// The linked directory holds a file that tidying would delete as a bad name, and the linked file
// has a name that would be indexed. Following either link would show as a lost file outside or as
// an index entry.
TEST_F(SegmentCacheDiskTest, LinksInsideTheDirectoryAreNeverFollowed) {
  testing::ScratchDir outside;
  testing::write_file(outside.path() / "precious", "keep me");
  fs::create_directories(outside.path() / "ab");
  testing::write_file(outside.path() / "ab" / "junk", "keep me too");
  { auto cache = open(1 << 20); }
  fs::create_directory_symlink(outside.path() / "ab", dir() / "objects" / "ab");
  fs::create_directories(dir() / "objects" / "cd");
  // "cd" plus 62 characters makes a well-formed 64-digit name, so being a link is all that keeps
  // this entry out of the index.
  fs::create_symlink(outside.path() / "precious", dir() / "objects" / "cd" / std::string(62, 'e'));
  fs::create_symlink(outside.path() / "precious", dir() / "tmp" / "link");
  auto cache = open(1 << 20);
  EXPECT_TRUE(fs::exists(outside.path() / "precious"));
  EXPECT_TRUE(fs::exists(outside.path() / "ab" / "junk"));
  EXPECT_TRUE(testing::steps(cache).disk_index().empty());
  EXPECT_TRUE(exists("tmp/link"));
}

TEST_F(SegmentCacheDiskTest, ConfiguredDirectoryMayBeALink) {
  testing::ScratchDir place;
  const fs::path real = place.path() / "real";
  const fs::path link = place.path() / "link";
  fs::create_directories(real);
  // Starts the target wide open at 0777, so the 0700 checked below must have been set by opening
  // through the link.
  fs::permissions(real, fs::perms::all);
  fs::create_directory_symlink(real, link);
  {
    auto cache = SegmentCache::open(SegmentCacheConfig{link, 1 << 20, 1 << 10});
    ASSERT_TRUE(cache.ok()) << cache.error().message();
    reader.put(a);
    auto got = testing::get_or_load(**cache, id_of(a), reader);
    ASSERT_TRUE(got.ok() && got->has_value());
  }
  struct stat st;
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::exists(real / "LOCK"));
  EXPECT_TRUE(fs::exists(real / "index"));
  const std::string hex = id_of(a).hex();
  EXPECT_TRUE(fs::is_regular_file(real / "objects" / hex.substr(0, 2) / hex.substr(2)));
}

// An error in any step of writing an object costs only the disk copy: the request is answered, one
// event names the error and the id, and the failure is counted once.
TEST_F(SegmentCacheDiskTest, FailuresAreReportedNeverRaised) {
  struct Case {
    const char* op;
    const char* event;
  } cases[] = {
      {"write_file", "segment cache admission failed"},
      {"rename", "segment cache admission failed"},
      {"sync_dir", "segment cache admission failed"},
      {"set_mode", "segment cache admission failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    fs::remove_all(dir());
    auto cache = open(1 << 20);
    // Only the object's own steps fail, not the index writes around them.
    fs->set_hook([&](std::string_view op, const fs::path& path) -> std::optional<IoError> {
      const std::string relative = path.lexically_relative(dir()).string();
      // `index.tmp` and `index` lie directly in the cache directory, so neither prefix matches
      // them.
      const bool object_step = relative.starts_with("tmp/") || relative.starts_with("objects/");
      if (op == c.op && object_step) return IoError::from_errno(EIO);
      return std::nullopt;
    });
    load(*cache, a);  // still answered
    const auto failed = events->with_message(c.event);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("error"), "Input/output error (os error 5)");
    EXPECT_EQ(failed[0].field("segment_id"), id_of(a).hex());
    EXPECT_EQ(cache->metrics()->disk_admit_failed, 1u);
    fs->set_hook(nullptr);
    // Closing comes before the events are cleared, so that anything logged while closing is
    // cleared too, and it frees the directory for the next case.
    cache.reset();
    events->clear();
  }
  // An interrupted admission leaves only a temporary file behind, which
  // the next opening removes.
  write("tmp/" + id_of(a).hex() + "-1", a);
  auto cache = open(1 << 20);
  EXPECT_TRUE(fs::is_empty(dir() / "tmp"));
}

// With both the removal of the bad object and the final index write failing, the read must still
// come back empty and the close must still complete. Each failure leaves exactly one event.
TEST_F(SegmentCacheDiskTest, DiscardAndShutdownFailuresAreWarnings) {
  auto cache = open(1 << 20, 0);
  load(*cache, a);
  // Same size as the original, so the damage is found by checking the bytes.
  testing::write_file(dir() / object(id_of(a)), std::string(a.size(), 'x'));
  fs->set_hook([](std::string_view op, const fs::path& path) -> std::optional<IoError> {
    if (op == "remove_file" || (op == "write_file" && path.filename() == "index.tmp")) {
      return IoError::from_errno(EIO);
    }
    return std::nullopt;
  });
  EXPECT_FALSE(testing::disk_get(*cache, id_of(a)));
  const auto discard = events->with_message("segment cache could not discard corrupt entry");
  ASSERT_EQ(discard.size(), 1u);
  EXPECT_EQ(discard[0].field("segment_id"), id_of(a).hex());
  cache.reset();
  const auto shutdown =
      events->with_message("segment cache could not flush access generations during shutdown");
  ASSERT_EQ(shutdown.size(), 1u);
  EXPECT_EQ(shutdown[0].fields, (std::vector<EventField>{{"error", "Input/output error (os error 5)"}}));
}

TEST_F(SegmentCacheDiskTest, SecondOpenInTheSameProcessIsRefused) {
  auto first = open(1 << 20);
  expect_owned_until_released(first);
}

TEST_F(SegmentCacheDiskTest, LockFileThatCannotBeOpenedIsNotCalledOwned) {
  // Only a lock held elsewhere reads "already owned"; failing to open LOCK
  // at all is that I/O error, unchanged.
  fs::create_directories(dir() / "LOCK");
  // LOCK exists as a directory here, so opening it as a file fails before any lock is tried.
  auto opened = try_open(1 << 20, 0);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), IoErrorKind::IsADirectory);
  EXPECT_EQ(opened.error().message(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace tolvek_store
