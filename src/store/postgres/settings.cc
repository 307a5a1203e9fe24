/*
 * Parses a connection string with libpq into two parallel vectors, keywords and values, and keeps
 * arrays of C pointers into them in the form PQconnectStartParams takes. Parsing copies the
 * options the string sets, wipes libpq's copies of the values, adds a root certificate file where
 * a verifying sslmode has none, and builds the pointers last. A change to the vectors leaves the
 * pointers out of date until rebuild_pointers runs, so both move operations call it too. Values
 * are overwritten with zeros on destruction and before a move assignment replaces them.
 */
#include "store/postgres/settings.h"

#include <libpq-fe.h>
#include <string.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tolvek_store {
namespace {

using tolvek_core::Err;

struct OptionsDeleter {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

// Whether libpq will verify the server certificate for these settings.
bool verifies_server(std::optional<std::string_view> sslmode) {
  // The string's sslmode wins over PGSSLMODE; with neither, mode stays empty and the answer is
  // false.
  std::string_view mode;
  if (sslmode) {
    mode = *sslmode;
  } else if (const char* env = std::getenv("PGSSLMODE")) {
    mode = env;
  }
  return mode == "verify-ca" || mode == "verify-full";
}

// The bundle must be a readable, non-empty file: otherwise every verified
// connection would fail later with a less direct message.
tolvek_core::Result<void, StoreError> check_readable(const std::filesystem::path& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return Err{StoreError::TlsRoots{"cannot read " + path.string() + ": " + strerror(errno)}};
  // Opening can succeed where reading does not, as with a directory on Linux, so one byte is read
  // as well.
  if (std::fgetc(file.get()) == EOF) {
    return Err{StoreError::TlsRoots{"cannot read " + path.string() + ": the file is empty or unreadable"}};
  }
  return {};
}

}  // namespace

tolvek_core::Result<PgSettings, StoreError> PgSettings::parse(std::string_view conninfo,
                                                              const std::filesystem::path& ca_bundle) {
  // Deliberately no detail: anything libpq says here may quote the string.
  const StoreError invalid = StoreError::PoolConfig{"invalid connection string"};
  if (conninfo.find('\0') != std::string_view::npos) return Err{invalid};

  const std::string text(conninfo);
  char* errmsg = nullptr;
  std::unique_ptr<PQconninfoOption, OptionsDeleter> options(PQconninfoParse(text.c_str(), &errmsg));
  if (errmsg != nullptr) {
    // Wiped before it is freed: it may hold part of a password.
    explicit_bzero(errmsg, strlen(errmsg));
    PQfreemem(errmsg);
  }
  if (!options) return Err{invalid};

  PgSettings settings;
  std::size_t count = 1;  // room for sslrootcert; no reallocation leaves copies behind
  // PQconninfoParse fills in no defaults, so a non-null val was set by the string; three of them
  // make count 4.
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) count += o->val != nullptr;
  settings.keywords_.reserve(count);
  settings.values_.reserve(count);
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val != nullptr) {
      settings.add(o->keyword, o->val);
      explicit_bzero(o->val, strlen(o->val));
    }
  }

  const bool named_roots = settings.get("sslrootcert").has_value() || std::getenv("PGSSLROOTCERT") != nullptr;
  if (verifies_server(settings.get("sslmode")) && !named_roots) {
    TOLVEK_CHECK(check_readable(ca_bundle));
    settings.add("sslrootcert", ca_bundle.string());
  }
  settings.rebuild_pointers();
  return settings;
}

PgSettings::PgSettings(PgSettings&& other) noexcept
    : keywords_(std::move(other.keywords_)), values_(std::move(other.values_)) {
  // Cleared and rebuilt, the source still offers arrays holding just the null terminator, not
  // pointers to strings it gave away.
  other.keywords_.clear();
  other.values_.clear();
  other.rebuild_pointers();
  rebuild_pointers();
}

PgSettings& PgSettings::operator=(PgSettings&& other) noexcept {
  // Moving onto itself would otherwise wipe the values it should keep.
  if (this != &other) {
    wipe();
    keywords_ = std::move(other.keywords_);
    values_ = std::move(other.values_);
    other.keywords_.clear();
    other.values_.clear();
    other.rebuild_pointers();
    rebuild_pointers();
  }
  return *this;
}

PgSettings::~PgSettings() { wipe(); }

std::optional<std::string_view> PgSettings::get(std::string_view keyword) const {
  for (std::size_t i = 0; i < keywords_.size(); ++i) {
    // An empty value is still found, which tells it from an absent keyword; the view reads values_
    // directly and must not outlive it.
    if (keywords_[i] == keyword) return std::string_view(values_[i]);
  }
  return std::nullopt;
}

std::string_view PgSettings::password() const { return get("password").value_or(std::string_view()); }

void PgSettings::add(std::string keyword, std::string value) {
  keywords_.push_back(std::move(keyword));
  values_.push_back(std::move(value));
}

void PgSettings::rebuild_pointers() {
  keyword_ptrs_.clear();
  value_ptrs_.clear();
  for (std::size_t i = 0; i < keywords_.size(); ++i) {
    keyword_ptrs_.push_back(keywords_[i].c_str());
    value_ptrs_.push_back(values_[i].c_str());
  }
  // libpq stops at the first null keyword, so two settings give three entries in each array.
  keyword_ptrs_.push_back(nullptr);
  value_ptrs_.push_back(nullptr);
}

void PgSettings::wipe() {
  for (std::string& v : values_) explicit_bzero(v.data(), v.size());
}

}  // namespace tolvek_store
