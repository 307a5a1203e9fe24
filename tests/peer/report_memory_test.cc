// A transaction report that fits the receive limit but not in memory: its
// datoms, each on an entity of its own, all refer to one interned 1 MiB
// text. Decoding shares the text; the indexes would hold a copy of it for
// every datom. Applying it fails with a clear error, the connection keeps
// its value and basis, and the next report applies.
//
// Each case runs in a forked child whose address space may grow only a
// little (tests/common/memory_limit.h); the cases are skipped under the
// sanitizers.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/memory_limit.h"
#include "db/database.h"
#include "db/indexes.h"
#include "peer/channel.h"
#include "peer/connection_state.h"
#include "peer/subscription.h"
#include "tests/peer/connection_fixture.h"

namespace tolvek_peer::testing {
namespace {

using tolvek_core::Datom;
using tolvek_core::EntityId;
using tolvek_core::Value;

using tolvek_test::in_child;

constexpr std::uint64_t kDoc = 62;     // :db/doc: the schema keeps each entity's text
constexpr std::uint64_t kPlain = 100;  // no schema attribute: only the indexes hold it

// Report t just under 4 MiB: a 1 MiB text written once, then referred to by
// its intern number on as many distinct entities as fit, all on `attr`.
tolvek_protocol::pb::SubscribeItem one_text_everywhere(std::uint64_t t, std::uint64_t attr) {
  const std::string big(std::size_t{1} << 20, 'x');
  const std::uint64_t count = ((std::uint64_t{4} << 20) - big.size() - 4096) / 14;
  tolvek_test::PayloadWriter w;
  w.u64(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    w.u64(1000 + i);
    w.u64(attr);
    w.u64(EntityId::tx_entity(t).raw());
    w.byte(1);
    w.byte(0x71);  // a string
    if (i == 0) {
      w.intern(big);
    } else {
      w.u64(1);  // the first interned text
    }
  }
  tolvek_protocol::pb::SubscribeItem item;
  item.mutable_tx_report()->set_t(t);
  item.mutable_tx_report()->set_tx_instant(static_cast<std::int64_t>(1000 * t));
  item.mutable_tx_report()->set_datoms(w.take());
  return item;
}

tolvek_protocol::pb::SubscribeItem parsed(const std::string& message) {
  tolvek_protocol::pb::SubscribeItem item;
  EXPECT_TRUE(item.ParseFromString(message));
  return item;
}

TEST(ReportMemory, AReportWhoseIndexesDoNotFitIsRefusedAndTheValueKept) {
#ifdef TOLVEK_NO_AS_LIMIT
  GTEST_SKIP() << "an address-space limit cannot work under ASan/TSan";
#endif
  // A fresh value each time: copies share the indexes once built.
  auto base_value = [] {
    std::vector<Datom> datoms;
    for (std::uint64_t i = 0; i < 100; ++i) {
      datoms.push_back({EntityId(17 + i), EntityId(kDoc), Value::Str("kept " + std::to_string(i)),
                        EntityId::tx_entity(1), true});
    }
    return tolvek_db::Db::from_current_snapshot(1, {}, {}, {}, std::move(datoms));
  };
  const auto next = parsed(report(3));
  auto client = make_client(grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()), {});
  struct Case {
    const char* name;
    std::uint64_t attr;
    bool indexes_built;  // the current value's, when the report comes
  };
  for (const Case& c :
       {Case{"plain attribute, indexes built", kPlain, true},
        Case{"plain attribute, indexes not yet built", kPlain, false}, Case{":db/doc", kDoc, false}}) {
    SCOPED_TRACE(c.name);
    const auto bomb = one_text_everywhere(2, c.attr);
    const tolvek_db::Db base = base_value();
    Inner inner(ConnectConfig::make("http://127.0.0.1:1", "db"), tolvek_runtime::Env(),
                PeerState{base.schema(), base.idents(), base.interner(), base}, 1, client, 0);
    if (c.indexes_built) inner.db().indexes();
    const std::string status = in_child(std::size_t{512} << 20, [&] {
      auto applied = apply_item(inner, bomb);
      if (applied.ok()) return 2;
      if (applied.error().display() != "protocol error: transaction report does not fit in memory") return 3;
      const tolvek_db::Db kept = inner.db();
      if (kept.basis_t() != 1 || inner.basis.get() != 1) return 4;
      if (kept.values(EntityId(17), EntityId(kDoc)) != std::vector<Value>{Value::Str("kept 0")}) return 5;
      // The writer's turn was given back: the next report applies.
      if (!apply_item(inner, next).ok() || inner.db().basis_t() != 3 || inner.basis.get() != 3) return 6;
      return 0;
    });
    EXPECT_EQ(status, "exit 0");
  }
}

}  // namespace
}  // namespace tolvek_peer::testing
