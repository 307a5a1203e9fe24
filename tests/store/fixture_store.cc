/*
 * Builds real directories and files for the store tests, and lets file-system calls be counted or
 * replaced. Setup failures are thrown, so a test does not go on with a half-built fixture. The
 * `blobs` and `roots` directories must exist before anything is put in them.
 */
#include "fixture_store.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace tolvek_store::testing {

TempDir::TempDir() {
  // mkdtemp writes the name it chose over the six X's, so it needs the string's own writable
  // buffer.
  std::string templ = (std::filesystem::temp_directory_path() / "tolvek-store-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // A destructor must not throw, so a failed removal goes into `ec` and is dropped.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

BlobId put_blob(const std::filesystem::path& root, std::string_view bytes) {
  BlobId id = digest(as_bytes(bytes));
  write_file(root / "blobs" / id.hex(), bytes);
  return id;
}

void put_root(const std::filesystem::path& root, const std::string& name, std::string_view bytes) {
  write_file(root / "roots" / name, bytes);
}

bool ScriptedFileSystem::has_metadata(const std::filesystem::path& path) const {
  ++calls_;
  return FileSystemWrapper::has_metadata(path);
}

tolvek_core::Result<SharedBytes, IoError> ScriptedFileSystem::read_file(
    const std::filesystem::path& path) const {
  // Counted before the hook is looked at, so injected results count too.
  ++calls_;
  if (on_read) return on_read(path);
  return FileSystemWrapper::read_file(path);
}

tolvek_core::Result<void, IoError> ScriptedFileSystem::create_dir_all(
    const std::filesystem::path& path) const {
  ++calls_;
  if (on_create) return on_create(path);
  return FileSystemWrapper::create_dir_all(path);
}

}  // namespace tolvek_store::testing
