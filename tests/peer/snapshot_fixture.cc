/*
 * Gives the peer tests real stores to read and damage, and scripted storages whose answers they
 * choose. PublishedStore runs two transactions into a temporary directory; its readers then follow
 * the published files from the root record to the EAVT manifest and on to the child segments,
 * while its writers replace or remove those files underneath. encrypt_eavt uses both sides to
 * rebuild the EAVT tree as encrypted containers, with a key record that PlainKeyring can unwrap.
 * ScriptedStorage answers from maps alone, and FaultyStorage lays chosen errors over another
 * storage. A failed set-up step ends the process, since later checks would mean nothing.
 */
#include "tests/peer/snapshot_fixture.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "common/run_to_end.h"
#include "core/blake3.h"
#include "crypt/gcm_siv.h"
#include "db/indexes.h"
#include "peer/segment_discovered.h"
#include "store/discovered_store.h"
#include "store/snapshot.h"

namespace tolvek_peer::testing {

using tolvek_edn::Edn;
using tolvek_runtime::CancelToken;

namespace {

Edn kw(std::string_view text) { return Edn::keyword(text); }

// Called from a constructor and from functions that return values, where gtest's ASSERT macros
// can't be used because they return void.
[[noreturn]] void setup_failed(const std::string& why) {
  std::fprintf(stderr, "snapshot fixture: %s\n", why.c_str());
  std::abort();
}

// A file that can't be opened reads as an empty string; callers notice when they decode it.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Appends the low n bytes of v, highest first: v = 3 with n = 4 gives 00 00 00 03. Higher bytes
// are dropped, and n must not exceed 8, the width of v.
void put_be(std::string& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

// The process id keeps test binaries that run side by side apart, and the counter keeps
// directories within one process apart.
TempDir::TempDir() {
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("tolvek-peer-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  // Process ids are reused, and a run that aborted leaves its directory behind because no
  // destructor ran; old content must not mix with the new.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code does not throw on a failed removal; an exception leaving a
  // destructor would end the process.
  std::filesystem::remove_all(path_, ec);
}

Edn schema_forms() {
  return Edn::Vector({
      Edn::Map({{kw("db/ident"), kw("person/name")},
                {kw("db/valueType"), kw("db.type/string")},
                {kw("db/cardinality"), kw("db.cardinality/one")},
                {kw("db/unique"), kw("db.unique/identity")}}),
      Edn::Map({{kw("db/ident"), kw("person/likes")},
                {kw("db/valueType"), kw("db.type/keyword")},
                {kw("db/cardinality"), kw("db.cardinality/many")}}),
      Edn::Map({{kw("db/ident"), kw("person/friend")},
                {kw("db/valueType"), kw("db.type/ref")},
                {kw("db/cardinality"), kw("db.cardinality/one")}}),
  });
}

// "ann" and "bob" are temporary ids within one transaction, which is how Ann can refer to Bob
// before the form that names him. The tag goes into the names, so stores of different databases
// hold different people: "Ann main" for the tag "main".
Edn people_forms(const std::string& tag) {
  return Edn::Vector({
      Edn::Map({{kw("db/id"), Edn::Str("ann")},
                {kw("person/name"), Edn::Str("Ann " + tag)},
                {kw("person/likes"), Edn::Vector({kw("color/red"), kw("color/blue")})},
                {kw("person/friend"), Edn::Str("bob")}}),
      Edn::Vector({kw("db/add"), Edn::Str("bob"), kw("person/name"), Edn::Str("Bob " + tag)}),
  });
}

std::vector<tolvek_core::Datom> eavt(const tolvek_db::Db& db) {
  std::vector<tolvek_core::Datom> out;
  // The empty prefix matches the whole index.
  for (const auto& entry : db.datoms_prefix(tolvek_core::Index::Eavt, "")) out.push_back(*entry.value);
  return out;
}

// store_ is built from dir_ and sink_ from store_, so the class has to declare them in that order.
// The schema is transacted first because the people use its attributes.
PublishedStore::PublishedStore(std::string database, tolvek_test::SnapshotLayout layout)
    : database_(std::move(database)),
      store_(dir_.path() / "store"),
      sink_(tolvek_test::filesystem_sink(store_)) {
  tolvek_test::ToyConfig config;
  config.database = database_;
  config.data_dir = dir_.path();
  config.layout = layout;
  // Overrides whatever the caller's layout asked for; tests that take eavt_children()[0] rely on
  // there being children.
  config.layout.keys_per_segment = 4;  // several segments even for a few datoms
  tolvek_test::ToyTransactor toy(config);
  if (auto r = toy.transact(schema_forms()); !r.ok()) setup_failed(r.error());
  if (auto r = toy.transact(people_forms(database_)); !r.ok()) setup_failed(r.error());
  published_ = toy.db();
}

// Opens the store anew on each call, so two storages from one fixture are separate and both read
// the current files.
SharedPeerStorage PublishedStore::storage() const {
  using tolvek_store::discovery::DiscoveredStoreSpec;
  auto store = tolvek_test::run_to_end(
      DiscoveredStoreSpec(DiscoveredStoreSpec::Filesystem{store_}).async_open_existing());
  if (!store.ok()) setup_failed(store.error().display());
  return std::make_shared<DiscoveredPeerStorage>(std::move(store).value());
}

tolvek_store::DbRoot PublishedStore::root() const {
  auto root = tolvek_store::DbRoot::decode(tolvek_store::as_bytes(read_file(root_path("db:" + database_))));
  if (!root || !root->index_roots) setup_failed("no published root record");
  return *root;
}

// Expects a plain manifest, so encrypt_eavt calls it before it puts a container in the manifest's
// place.
std::vector<BlobId> PublishedStore::eavt_children() const {
  const std::string manifest = read_file(blob_path(eavt_root()));
  auto children = tolvek_store::snapshot::decode_index_manifest(tolvek_store::as_bytes(manifest));
  if (!children.ok()) setup_failed("the EAVT root is no manifest");
  return *children;
}

BlobId PublishedStore::put_blob(std::string_view bytes) const {
  const BlobId id = tolvek_store::digest(tolvek_store::as_bytes(bytes));
  overwrite_blob(id, bytes);
  return id;
}

// The sink returns an error text on failure and nothing on success, hence the test for a value.
void PublishedStore::put_root(const std::string& name, std::string_view bytes) const {
  if (auto why = sink_->put_root(name, bytes)) setup_failed(*why);
}

void PublishedStore::remove_root(const std::string& name) const { std::filesystem::remove(root_path(name)); }

// Does not compare the id with the bytes, which lets a test plant content that its id does not
// match; put_blob is the variant that derives the id.
void PublishedStore::overwrite_blob(const BlobId& id, std::string_view bytes) const {
  if (auto why = sink_->put_blob(id.hex(), bytes)) setup_failed(*why);
}

void PublishedStore::remove_blob(const BlobId& id) const { std::filesystem::remove(blob_path(id)); }

// Swaps the EAVT root and carries the basis and the other three index roots over from the record
// now on disk, which is read before it is replaced.
void PublishedStore::put_root_record(std::uint32_t format, const BlobId& eavt) const {
  const auto published = root();
  std::array<std::string, 4> index_roots = {eavt.hex()};
  for (size_t i = 1; i < index_roots.size(); ++i) index_roots[i] = published.index_roots->at(i).hex();
  put_root("db:" + database_, tolvek_test::root_record(format, published.basis_t, index_roots));
}

std::vector<std::uint8_t> storage_key_bytes(std::uint8_t fill) { return std::vector<std::uint8_t>(32, fill); }

// The header is 8 + 1 + 4 + 8 = 21 bytes and is also authenticated as associated data, so a
// changed epoch or length fails like changed ciphertext. For the 13 bytes of "segment bytes" the
// result is 21 + 12 nonce + 13 ciphertext + 16 tag = 62 bytes.
std::string make_container(std::uint8_t key_fill, std::uint32_t epoch, std::string_view plain) {
  auto key = tolvek_crypt::SecretKey::from_bytes(storage_key_bytes(key_fill)).value();
  std::string header = "TOLVEKB1";
  header.push_back(1);
  put_be(header, epoch, 4);
  put_be(header, plain.size(), 8);
  // Fixed, so equal arguments give equal containers and with them equal blob ids.
  const std::array<std::uint8_t, tolvek_crypt::kNonceSize> nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto sealed =
      tolvek_crypt::gcm_siv_seal(key, nonce, tolvek_store::as_bytes(header), tolvek_store::as_bytes(plain))
          .value();
  std::string out = header;
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  out.append(reinterpret_cast<const char*>(sealed.data()), sealed.size());
  return out;
}

// Works from the leaves up, because an id is the digest of the container: the new child ids must
// be known before the manifest is written, and the manifest's id before the root record.
void encrypt_eavt(const PublishedStore& store, std::uint8_t key_fill, std::uint32_t epoch) {
  std::vector<std::string> children;
  for (const auto& child : store.eavt_children()) {
    const std::string plain = read_file(store.blob_path(child));
    children.push_back(store.put_blob(make_container(key_fill, epoch, plain)).hex());
  }
  const BlobId root = store.put_blob(make_container(key_fill, epoch, tolvek_test::index_manifest(children)));
  store.put_root_record(4, root);
  // The key stands in the record as its plain bytes in hex, which suits PlainKeyring, where
  // unwrapping returns the wrapped bytes as the key.
  const std::string wrapped = tolvek_core::to_hex(storage_key_bytes(key_fill));
  store.put_root("keys:" + store.database(), "tolvek-keys-v1\nkek-a\n1\n" + std::to_string(epoch) +
                                                 " 1 aes-256 active 0 0 0 " + wrapped + "\n0\n");
}

// Refuses every request, so with this keyring a key can be had only through unwrap_key.
tolvek_core::Result<tolvek_crypt::SecretKey, tolvek_crypt::KeyError> PlainKeyring::key_at(
    const tolvek_crypt::KeyId&, std::uint32_t, const CancelToken&) const {
  return tolvek_core::Err{tolvek_crypt::KeyError::bad_wrapped_key()};
}

tolvek_core::Result<tolvek_crypt::SecretKey, tolvek_crypt::KeyError> PlainKeyring::unwrap_key(
    const tolvek_crypt::KeyId&, std::uint32_t, std::span<const std::uint8_t> wrapped,
    const CancelToken&) const {
  // Counted before the scripted failure, so refused calls show up in the number as well.
  ++calls;
  if (fail) return tolvek_core::Err{*fail};
  auto key = tolvek_crypt::SecretKey::from_bytes(wrapped);
  if (!key.ok()) return tolvek_core::Err{tolvek_crypt::KeyError::bad_wrapped_key()};
  return std::move(key).value();
}

// The maps are consulted after the hook, and an error entry wins over a blob under the same id.
// Nothing compares id and bytes, so mismatched blobs go out as stored.
asio::awaitable<PeerStorage::BlobResult> ScriptedStorage::async_get_blob(BlobId id) const {
  ++blob_reads;
  if (before_blob_read) {
    // Named, not a temporary of the co_await (GCC 12 may destroy those twice).
    auto hook = [this] { before_blob_read(); };
    // The hook may wait, as the one in the concurrent miss test does, so it goes through
    // run_blocking instead of being called in the coroutine.
    co_await tolvek_runtime::run_blocking(std::move(hook));
  }
  if (auto e = blob_errors.find(id.hex()); e != blob_errors.end()) co_return tolvek_core::Err{e->second};
  auto b = blobs.find(id.hex());
  if (b == blobs.end()) co_return std::optional<SharedBytes>();
  co_return std::optional(SharedBytes::copy_of(b->second));
}

asio::awaitable<PeerStorage::BlobResult> ScriptedStorage::async_get_peer_root(std::string name) const {
  ++root_reads;
  if (auto e = root_errors.find(name); e != root_errors.end()) co_return tolvek_core::Err{e->second};
  auto r = roots.find(name);
  // Absence is a good result with an empty optional, not an error.
  if (r == roots.end()) co_return std::optional<SharedBytes>();
  co_return std::optional(SharedBytes::copy_of(r->second));
}

// Ids without an error entry go to the inner storage, so a test can break one blob of a real
// store. An entry is not used up: the id fails on each read until the test removes it.
asio::awaitable<PeerStorage::BlobResult> FaultyStorage::async_get_blob(BlobId id) const {
  if (auto e = blob_errors.find(id.hex()); e != blob_errors.end()) co_return tolvek_core::Err{e->second};
  co_return co_await inner_->async_get_blob(std::move(id));
}

asio::awaitable<PeerStorage::BlobResult> FaultyStorage::async_get_peer_root(std::string name) const {
  if (auto e = root_errors.find(name); e != root_errors.end()) co_return tolvek_core::Err{e->second};
  co_return co_await inner_->async_get_peer_root(std::move(name));
}

}  // namespace tolvek_peer::testing
