#include "store/blob_store.h"

#include <gtest/gtest.h>

#include <string>

#include "common/run_to_end.h"

namespace tolvek_store {
namespace {

using tolvek_runtime::CancelToken;

// A store with only the blocking reads: its awaitable ones are the defaults.
class EchoStore final : public BlobStore, public RootStore {
 public:
  StoreBytesResult get(const BlobId& id, const CancelToken&) const override {
    return std::optional<SharedBytes>(SharedBytes::copy_of(as_bytes(id.hex())));
  }
  StoreBytesResult get_root(std::string_view name, const CancelToken&) const override {
    return std::optional<SharedBytes>(SharedBytes::copy_of(as_bytes(name)));
  }
};

// The defaults run the blocking reads on the blocking pool; the id and the
// name (long enough to live on the heap) reach them intact and are freed
// once.
TEST(BlobStoreDefaultsTest, AwaitableReadsRunTheBlockingOnes) {
  EchoStore store;
  const BlobId id = digest(as_bytes("x"));
  const std::string name(200, 'r');
  for (int i = 0; i < 50; ++i) {
    auto blob = tolvek_test::run_to_end(store.async_get(id, CancelToken()));
    ASSERT_TRUE(blob.ok() && blob->has_value());
    EXPECT_EQ(std::string((*blob)->view()), id.hex());
    auto root = tolvek_test::run_to_end(store.async_get_root(name, CancelToken()));
    ASSERT_TRUE(root.ok() && root->has_value());
    EXPECT_EQ(std::string((*root)->view()), name);
  }
}

}  // namespace
}  // namespace tolvek_store
