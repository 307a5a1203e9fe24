// The numbering of a query result's shape: each find kind's shape number
// and peer-server wire number, and a local and a remote result of one find
// form carrying the same shape and the same table kind.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/local/local_backend.h"
#include "client/query_shape.h"
#include "client/remote/remote_peer.h"
#include "common/run_to_end.h"
#include "people_db.h"
#include "runtime/async_runtime.h"
#include "tests/support/messages.h"
#include "tests/support/payload_writer.h"
#include "tests/support/scripted_server.h"

namespace tolvek_client_test {
namespace {

using tolvek_client::ClientView;
using tolvek_client::find_kind_of_shape;
using tolvek_client::find_kind_of_wire_shape;
using tolvek_client::query_shape;
using tolvek_edn::Edn;
using Kind = tolvek_query::FindSpec::Kind;
using tolvek_test::run_to_end;
using tolvek_test::Script;
namespace msg = tolvek_test::msg;
namespace paths = tolvek_test::paths;

Edn kw(const char* s) { return Edn::keyword(s); }
Edn lng(int64_t n) { return Edn::Long(n); }
Edn vec(std::vector<Edn> v) { return Edn::Vector(std::move(v)); }
Edn sym(const char* s) { return Edn::Symbol(s); }

TEST(QueryShape, EachKindHasOneShapeAndOneWireNumber) {
  struct Case {
    Kind kind;
    int shape;
    int32_t wire;
  };
  const Case cases[] = {
      {Kind::Rel, 0, 1},
      {Kind::Coll, 1, 2},
      {Kind::Tuple, 2, 3},
      {Kind::Scalar, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    EXPECT_EQ(query_shape(c.kind), c.shape);
    EXPECT_EQ(find_kind_of_shape(static_cast<uint8_t>(c.shape)), c.kind);
    EXPECT_EQ(find_kind_of_wire_shape(c.wire), c.kind);
  }
}

TEST(QueryShape, NumbersOutsideTheTableAreRelations) {
  for (int shape : {4, 5, 255})
    EXPECT_EQ(find_kind_of_shape(static_cast<uint8_t>(shape)), Kind::Rel) << shape;
  for (int32_t wire : {0, 5, 7, -1, INT32_MIN, INT32_MAX})
    EXPECT_EQ(find_kind_of_wire_shape(wire), Kind::Rel) << wire;
}

// The local backend evaluates each find form over the people database; the
// scripted peer server answers the same result under the wire number a peer
// server gives that form. Both backends must report one shape and, through
// async_query_table, one find kind and the same value.
TEST(QueryShape, LocalAndRemoteResultsOfOneFindFormAgree) {
  struct Case {
    const char* name;
    Edn query;
    int32_t wire;
    int shape;
  };
  const Edn by_name = vec({sym("?e"), kw("p/name"), sym("?n")});
  const Edn bobs_name = vec({lng(kBob), kw("p/name"), sym("?n")});
  const std::vector<Case> cases = {
      {"relation", vec({kw("find"), sym("?e"), sym("?n"), kw("where"), by_name}), 1, 0},
      {"collection", vec({kw("find"), vec({sym("?n"), sym("...")}), kw("where"), by_name}), 2, 1},
      {"tuple",
       vec({kw("find"), vec({sym("?n"), sym("?s")}), kw("where"), bobs_name,
            vec({lng(kBob), kw("p/score"), sym("?s")})}),
       3, 2},
      {"scalar", vec({kw("find"), sym("?n"), sym("."), kw("where"), bobs_name}), 4, 3},
  };
  const auto local = std::make_shared<tolvek_client::LocalDbBackend>(people_db(), "people",
                                                                     std::make_shared<CountingHydrators>());
  tolvek_test::ScriptedServer server;
  auto peer = run_to_end(tolvek_client::RemotePeer::async_connect(
      "http://127.0.0.1:" + std::to_string(server.server().port()), "db", std::nullopt, std::nullopt));
  ASSERT_TRUE(peer.ok()) << peer.error();
  const auto& remote = peer->backend();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto here = run_to_end(local->async_query(ClientView::current(), c.query, {}, std::nullopt, nullptr));
    ASSERT_TRUE(here.ok()) << here.error();
    EXPECT_EQ(here->shape, c.shape);
    auto here_table =
        run_to_end(local->async_query_table(ClientView::current(), c.query, {}, std::nullopt, nullptr));
    ASSERT_TRUE(here_table.ok()) << here_table.error();

    // One chunk holds the whole result: a relation's or a collection's
    // vector, a tuple's row, a scalar's value.
    const std::string rows = tolvek_test::edn_payload(here->edn);
    server.enqueue(paths::kQuery, Script().send(msg::query_chunk(c.wire, rows, true)));
    server.enqueue(paths::kQuery, Script().send(msg::query_chunk(c.wire, rows, true)));
    auto there = run_to_end(remote->async_query(ClientView::current(), c.query, {}, std::nullopt, nullptr));
    ASSERT_TRUE(there.ok()) << there.error();
    auto there_table =
        run_to_end(remote->async_query_table(ClientView::current(), c.query, {}, std::nullopt, nullptr));
    ASSERT_TRUE(there_table.ok()) << there_table.error();

    EXPECT_EQ(there->shape, here->shape);
    EXPECT_EQ(there->edn, here->edn);
    EXPECT_EQ(there_table->kind(), here_table->kind());
    EXPECT_EQ(find_kind_of_shape(here->shape), here_table->kind());
    EXPECT_EQ(there_table->to_edn(), here_table->to_edn());
  }
}

}  // namespace
}  // namespace tolvek_client_test
