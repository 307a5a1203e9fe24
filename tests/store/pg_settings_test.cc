#include "store/postgres/settings.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>

#include "fixture_store.h"
#include "store/postgres/handle.h"

namespace tolvek_store {
namespace {

// The environment can change libpq's defaults; these tests fix it.
class PgSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("PGSSLMODE");
    unsetenv("PGSSLROOTCERT");
    testing::write_file(bundle_, "-----BEGIN CERTIFICATE-----\n");
  }

  testing::TempDir dir_;
  const std::filesystem::path bundle_ = dir_.path() / "ca.crt";
};

TEST_F(PgSettingsTest, SystemRootsOnlyWhereTheServerIsVerified) {
  struct Case {
    std::string conninfo;
    std::optional<std::string> rootcert;  // none: left to libpq
  };
  const Case cases[] = {
      {"host=h sslmode=verify-full", bundle_.string()},
      {"host=h sslmode=verify-ca", bundle_.string()},
      {"postgresql://u@h/db?sslmode=verify-full", bundle_.string()},
      {"host=h sslmode=verify-full sslrootcert=/own/root.crt", "/own/root.crt"},
      {"host=h sslmode=require", std::nullopt},
      {"host=h sslmode=prefer", std::nullopt},
      {"host=h", std::nullopt},
  };
  for (const Case& c : cases) {
    auto settings = PgSettings::parse(c.conninfo, bundle_);
    ASSERT_TRUE(settings.ok()) << c.conninfo << ": " << settings.error();
    const auto got = settings->get("sslrootcert");
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.rootcert) << c.conninfo;
  }
}

TEST_F(PgSettingsTest, EnvironmentModeAndRootsAreHonoured) {
  setenv("PGSSLMODE", "verify-full", 1);
  auto by_env = PgSettings::parse("host=h", bundle_);
  ASSERT_TRUE(by_env.ok());
  EXPECT_EQ(by_env->get("sslrootcert"), bundle_.string());

  setenv("PGSSLROOTCERT", "/env/root.crt", 1);
  auto named = PgSettings::parse("host=h", bundle_);
  ASSERT_TRUE(named.ok());
  EXPECT_FALSE(named->get("sslrootcert").has_value());  // libpq reads PGSSLROOTCERT itself
  unsetenv("PGSSLMODE");
  unsetenv("PGSSLROOTCERT");
}

TEST_F(PgSettingsTest, UnreadableSystemRootsFailOnlyWhenNeeded) {
  const auto missing = dir_.path() / "missing.crt";
  const auto empty = dir_.path() / "empty.crt";
  testing::write_file(empty, "");

  auto verified = PgSettings::parse("host=h sslmode=verify-full", missing);
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().display(),
            "cannot load native certificate roots for PostgreSQL TLS: cannot read " + missing.string() +
                ": No such file or directory");
  auto empty_bundle = PgSettings::parse("host=h sslmode=verify-ca", empty);
  ASSERT_FALSE(empty_bundle.ok());
  EXPECT_TRUE(empty_bundle.error().is<StoreError::TlsRoots>());

  EXPECT_TRUE(PgSettings::parse("host=h sslmode=require", missing).ok());
}

TEST_F(PgSettingsTest, UnparseableStringsNeverShowTheirText) {
  const std::string secret = "s3cr3t-fragment";
  const std::string cases[] = {
      "host=h password=" + secret + " dangling",
      "host=h password='" + secret,
      "host=h " + secret + "=x",
      "postgresql://u:%zz" + secret + "@h/db",
      "postgresql://u:" + secret + "@h/db?" + secret + "=1",
      std::string("host=h\0password=", 16) + secret,
  };
  for (const std::string& conninfo : cases) {
    auto settings = PgSettings::parse(conninfo, bundle_);
    ASSERT_FALSE(settings.ok()) << conninfo;
    EXPECT_EQ(settings.error().display(),
              "PostgreSQL connection pool configuration failed: invalid connection string");
  }
}

TEST_F(PgSettingsTest, KeepsTheValuesForConnecting) {
  auto settings = PgSettings::parse("postgresql://tolvek:pw%20x@127.0.0.1:5433/blobs", bundle_);
  ASSERT_TRUE(settings.ok()) << settings.error();
  EXPECT_EQ(settings->password(), "pw x");
  EXPECT_EQ(settings->get("host"), "127.0.0.1");
  EXPECT_EQ(settings->get("port"), "5433");
  EXPECT_EQ(settings->get("dbname"), "blobs");
  // The arrays libpq reads end together, after every value.
  std::size_t n = 0;
  while (settings->keywords()[n] != nullptr) {
    ASSERT_NE(settings->values()[n], nullptr);
    ++n;
  }
  EXPECT_EQ(settings->values()[n], nullptr);
  EXPECT_EQ(n, 5u);

  PgSettings moved = std::move(settings).value();
  EXPECT_EQ(moved.get("user"), "tolvek");
}

TEST(PgMessageTest, TrimsAndMasksThePassword) {
  struct Case {
    std::string text, secret, want;
  };
  const Case cases[] = {
      {"FATAL:  password authentication failed\n", "pw", "FATAL:  password authentication failed"},
      {"could not connect: pwned by pw and pw\n\t", "pw",
       "could not connect: ********ned by ******** and ********"},
      {"no secret here\n", "", "no secret here"},
      {"", "x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(pg_message(c.text, c.secret), c.want) << c.text;
}

}  // namespace
}  // namespace tolvek_store
