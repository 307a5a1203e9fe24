#include "store/segment_cache/disk_tier.h"

#include <limits>

#include "store/segment_cache/warning.h"

namespace tolvek_store {
namespace {

using tolvek_core::Err;
using tolvek_core::Result;
using tolvek_runtime::DirEntryKind;
using tolvek_runtime::FileSystem;
using tolvek_runtime::WriteMode;
namespace fs = std::filesystem;

constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kPrivateFile = 0600;

bool all_hex(std::string_view text) {
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The id of objects/<dir>/<file> when the two names are exactly the layout
// the cache writes (2 + 62 hex digits); anything else is not an object.
std::optional<BlobId> object_id(std::string_view dir, std::string_view file) {
  if (dir.size() != 2 || file.size() != 62 || !all_hex(dir) || !all_hex(file)) return std::nullopt;
  return BlobId::from_hex(std::string(dir) + std::string(file));
}

// The longest index this tier can ever need: one line per entry (at most
// 64 + 1 + 20 + 1 + 20 + 1 bytes, rounded up) for as many entries as the
// capacity holds at their smallest cost, and never less than 64 KiB. A
// longer file is not an index this cache wrote; reading it whole (or a
// link to an endless device) could exhaust memory.
std::uint64_t max_index_bytes(std::uint64_t capacity) {
  constexpr std::uint64_t kLine = 128;
  const std::uint64_t entries = capacity / kDiskEntryOverhead;
  const std::uint64_t bytes = entries > UINT64_MAX / kLine ? UINT64_MAX : entries * kLine;
  return std::max<std::uint64_t>(bytes, 64 << 10);
}

IoError with_message(const IoError& like, std::string message) {
  return IoError::with_kind(like.kind(), std::move(message));
}

}  // namespace

Result<std::unique_ptr<DiskTier>, IoError> DiskTier::open(fs::path directory, std::uint64_t capacity,
                                                          const tolvek_runtime::Env& env) {
  const FileSystem& files = env.fs();
  const fs::path objects = directory / "objects";
  const fs::path tmp = directory / "tmp";
  TOLVEK_CHECK(files.create_dir_all(objects));
  TOLVEK_CHECK(files.create_dir_all(tmp));
  // The configured directory may itself be a link to the real one (only
  // links found inside it are refused); "dir/." names what it resolves to.
  for (const fs::path& dir : {directory / ".", objects, tmp}) TOLVEK_CHECK(files.set_mode(dir, kPrivateDir));

  // Refused with "segment cache directory is already owned: ..." when the
  // lock is held elsewhere; a LOCK file that cannot be opened fails as is.
  TOLVEK_TRY(auto locked, files.lock_exclusive(directory / "LOCK"));

  // Admissions that were cut short leave their files here; nothing else
  // ever refers to them.
  TOLVEK_TRY(auto leftovers, files.list_dir(tmp));
  for (const auto& entry : leftovers) {
    if (entry.kind == DirEntryKind::File) TOLVEK_CHECK(files.remove_file(tmp / entry.name));
  }

  std::unique_ptr<DiskTier> tier(new DiskTier(std::move(directory), capacity, env, std::move(locked)));
  TOLVEK_CHECK(tier->reconcile());
  std::vector<EvictedBlob> evicted;  // nothing is in memory yet, nothing to report
  TOLVEK_CHECK(tier->evict_to_limit(capacity, evicted));
  TOLVEK_CHECK(tier->persist());
  return tier;
}

DiskTier::~DiskTier() {
  auto written = persist();
  if (!written.ok()) {
    warn_segment_cache(env_.events(), "segment cache could not flush access generations during shutdown",
                       written.error());
  }
  // lock_file_ is closed after this body, releasing the directory.
}

Result<DiskIndex, IoError> DiskTier::load_index() {
  const fs::path path = directory_ / "index";
  // Never through a link, never waiting on a special file, never more than
  // an index can be; anything else is a bad index, set aside below.
  auto text = env_.fs().read_regular_file(path, max_index_bytes(capacity_));
  if (!text.ok() && text.error().kind() == IoErrorKind::NotFound) return DiskIndex{};
  std::optional<IoError> bad;
  if (!text.ok()) {
    bad = text.error();
  } else {
    auto parsed = parse_disk_index(as_text(*text));
    if (parsed.ok()) return std::move(parsed).value();
    bad = parsed.error();
  }
  // Set the bad file aside rather than delete it, so it can be looked at;
  // the cache goes on as if there were no index.
  const fs::path aside = directory_ / ("index.corrupt-" + std::to_string(env_.wall_clock().unix_nanos()));
  auto moved = env_.fs().rename(path, aside);
  if (!moved.ok()) {
    return Err{with_message(moved.error(), "cannot quarantine corrupt cache index (" + bad->message() +
                                               "): " + moved.error().message())};
  }
  return DiskIndex{};
}

Result<void, IoError> DiskTier::reconcile() {
  TOLVEK_TRY(DiskIndex parsed, load_index());
  index_.clear();
  used_ = 0;
  generation_ = 0;
  for (const auto& [id, entry] : parsed) generation_ = std::max(generation_, entry.generation);

  const FileSystem& files = env_.fs();
  const fs::path objects = directory_ / "objects";
  TOLVEK_TRY(auto dirs, files.list_dir(objects));
  for (const auto& dir : dirs) {
    if (dir.kind != DirEntryKind::Directory) continue;  // links and the like are left alone
    TOLVEK_TRY(auto names, files.list_dir(objects / dir.name));
    for (const auto& file : names) {
      if (file.kind != DirEntryKind::File) continue;
      const fs::path path = objects / dir.name / file.name;
      auto id = object_id(dir.name, file.name);
      if (!id) {
        TOLVEK_CHECK(files.remove_file(path));
        continue;
      }
      // The file's own length is the truth, not what the index said.
      TOLVEK_TRY(const std::uint64_t size, files.file_size(path));
      auto known = parsed.find(*id);
      const std::uint64_t generation = known != parsed.end() ? known->second.generation : ++generation_;
      insert(*id, DiskEntry{size, generation});
    }
  }
  // Index lines whose object file is gone are simply not carried over
  // (the opening writes the index once it has evicted).
  return {};
}

Result<void, IoError> DiskTier::evict_to_limit(std::uint64_t limit, std::vector<EvictedBlob>& evicted) {
  while (used_ > limit) {
    auto victim = index_.end();
    for (auto it = index_.begin(); it != index_.end(); ++it) {
      if (being_read(it->first)) continue;
      if (victim == index_.end() || it->second.generation < victim->second.generation) victim = it;
    }
    if (victim == index_.end()) {
      return Err{IoError::with_kind(IoErrorKind::WouldBlock, "all cache eviction candidates are being read")};
    }
    auto removed = env_.fs().remove_file(object_path(victim->first));
    // A file someone else already deleted is as evicted as one we delete;
    // failing here would leave it the oldest entry and jam every eviction.
    if (!removed.ok() && removed.error().kind() != IoErrorKind::NotFound)
      return Err{std::move(removed).error()};
    evicted.push_back(EvictedBlob{victim->first, victim->second.size});
    erase(victim);
  }
  return {};
}

Result<void, IoError> DiskTier::remove_corrupt(const BlobId& id) {
  auto removed = env_.fs().remove_file(object_path(id));
  if (!removed.ok() && removed.error().kind() != IoErrorKind::NotFound) return removed;
  if (auto it = index_.find(id); it != index_.end()) erase(it);
  return {};
}

Result<void, IoError> DiskTier::persist() {
  if (!not_durable_.empty()) {
    const auto pending = not_durable();
    // Not durable, they stay out of the index: files it does not name.
    if (sync_contents().ok()) mark_durable(pending);
  }
  return write_index(index_text());
}

std::vector<std::pair<BlobId, std::uint64_t>> DiskTier::not_durable() const {
  return {not_durable_.begin(), not_durable_.end()};
}

void DiskTier::mark_durable(const std::vector<std::pair<BlobId, std::uint64_t>>& written) {
  for (const auto& [id, generation] : written) {
    if (auto it = not_durable_.find(id); it != not_durable_.end() && it->second == generation) {
      not_durable_.erase(it);
    }
  }
}

Result<void, IoError> DiskTier::sync_contents() const { return env_.fs().sync_file_system(directory_); }

std::string DiskTier::index_text() const {
  if (not_durable_.empty()) return format_disk_index(index_);
  DiskIndex durable;
  for (const auto& [id, entry] : index_) {
    if (!not_durable_.contains(id)) durable.emplace(id, entry);
  }
  return format_disk_index(durable);
}

Result<void, IoError> DiskTier::write_index(const std::string& text) const {
  const fs::path draft = directory_ / "index.tmp";
  TOLVEK_CHECK(env_.fs().write_file(draft, as_bytes(text), WriteMode::Truncate, std::nullopt));
  TOLVEK_CHECK(env_.fs().rename(draft, directory_ / "index"));
  return env_.fs().sync_dir(directory_);
}

void DiskTier::reserve(const BlobId& id, std::uint64_t cost) {
  admitting_.insert(id);
  reserved_ += cost;
}

void DiskTier::unreserve(const BlobId& id, std::uint64_t cost) {
  admitting_.erase(id);
  reserved_ = reserved_ > cost ? reserved_ - cost : 0;
}

fs::path DiskTier::object_path(const BlobId& id) const {
  const std::string& hex = id.hex();
  return directory_ / "objects" / hex.substr(0, 2) / hex.substr(2);
}

Result<void, IoError> DiskTier::write_object(const BlobId& id, ByteView bytes, std::uint64_t generation,
                                             bool durable) const {
  const FileSystem& files = env_.fs();
  const fs::path final_path = object_path(id);
  const fs::path subdir = final_path.parent_path();
  TOLVEK_CHECK(files.create_dir_all(subdir));
  TOLVEK_CHECK(files.set_mode(subdir, kPrivateDir));
  const fs::path draft = directory_ / "tmp" / (id.hex() + "-" + std::to_string(generation));
  TOLVEK_CHECK(files.write_file(draft, bytes, durable ? WriteMode::CreateNew : WriteMode::CreateNewUnsynced,
                                kPrivateFile));
  TOLVEK_CHECK(files.rename(draft, final_path));
  if (durable) TOLVEK_CHECK(files.sync_dir(subdir));
  return files.set_mode(final_path, kPrivateFile);
}

void DiskTier::insert(const BlobId& id, DiskEntry entry, bool durable) {
  if (auto old = index_.find(id); old != index_.end()) erase(old);
  used_ = used_ > UINT64_MAX - disk_cost(entry.size) ? UINT64_MAX : used_ + disk_cost(entry.size);
  index_.insert_or_assign(id, entry);
  if (!durable) not_durable_.insert_or_assign(id, entry.generation);
}

void DiskTier::drop_reader(const BlobId& id) {
  auto it = readers_.find(id);
  if (it == readers_.end()) return;
  if (--it->second == 0) readers_.erase(it);
}

void DiskTier::erase(DiskIndex::iterator it) {
  const std::uint64_t cost = disk_cost(it->second.size);
  used_ = used_ > cost ? used_ - cost : 0;
  not_durable_.erase(it->first);
  index_.erase(it);
}

}  // namespace tolvek_store
