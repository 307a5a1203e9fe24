// The command language of the standalone server, against a running
// ScriptedServer and a real client.
#include "tests/support/control.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "protocol/tolvek.grpc.pb.h"
#include "tests/support/payload_writer.h"

namespace tolvek_test {
namespace {

using grpc::StatusCode;

// Declaration order matters: control and channel are initialised from server, and both stubs from
// channel, so moving server down would use it before it is constructed. Destruction runs the other
// way and ends the server last. Each test gets a new fixture, so scripts and recorded calls don't
// carry over.
class ControlTest : public ::testing::Test {
 protected:
  ScriptedServer server;
  Control control{server};
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateChannel(server.endpoint(), grpc::InsecureChannelCredentials());
  std::unique_ptr<tolvek::v1::Transactor::Stub> transactor = tolvek::v1::Transactor::NewStub(channel);
  std::unique_ptr<tolvek::v1::Catalog::Stub> catalog = tolvek::v1::Catalog::NewStub(channel);
};

TEST_F(ControlTest, AnswersAndErrors) {
  struct Case {
    const char* line;
    const char* answer;
  };
  // Rows run in order against one server, so a row that scripts a method leaves its queue changed
  // for the later ones. Adding a valid Sync script here would also change the count checked after
  // the loop.
  const Case cases[] = {
      {"", "ok"},
      {"# comment", "ok"},
      {"script Sync sync 5", "ok"},
      {"standing Sync", "ok"},
      {"script PeerTransact", "ok"},
      {"bogus", "error unknown command bogus"},
      {"script Nope hang", "error unknown method Nope"},
      {"script", "error missing method"},
      {"script Sync sync x", "error bad number x"},
      {"script Sync sync", "error wrong number of arguments for sync"},
      {"script Sync frob 1", "error unknown message frob"},
      {"script Sync hex 0", "error bad hex 0"},
      {"script Sync finish NOPE x", "error bad number NOPE"},
      {"script Sync finish 17", "error bad status code 17"},
      {"script Sync follow sideways", "error bad follow step"},
      {"push heartbeat 1", "ok"},
      {"followers", "ok 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(control.execute(c.line), c.answer) << c.line;
  EXPECT_EQ(control.execute("endpoint"), "ok " + server.endpoint());
  // Of the Sync rows, the standing one and the rejected ones add nothing to the queue. A line that
  // fails to parse must not leave a half-built script behind.
  EXPECT_EQ(server.queued(paths::kSync), 1u);  // only the first script was queued
}

TEST_F(ControlTest, ScriptedStreamAndUnaryAnswers) {
  // Semicolons separate steps, yet the text after the finish code may hold one itself: the client
  // must get "cannot connect; now" whole. The handshake's last argument is hex, so 0000 arrives as
  // two zero bytes.
  ASSERT_EQ(control.execute("script Subscribe handshake 7 2 100 0000; empty-item; report 8 1000 00; "
                            "index-basis 8; heartbeat 8; finish UNAVAILABLE cannot connect; now"),
            "ok");
  ASSERT_EQ(control.execute("script Transact transact 7 8 1000 a=5 b=6"), "ok");
  // A second script for the same method waits behind the first: the first Transact call gets basis
  // 8, the second this failure. The number 9 is FAILED_PRECONDITION, so finish accepts codes as
  // well as names.
  ASSERT_EQ(control.execute("script Transact pause 1; finish 9 standby"), "ok");
  // The method may be given by its full path instead of the short name, and the directory keeps
  // its inner space.
  ASSERT_EQ(control.execute("script /tolvek.v1.Catalog/GetStorageInfo storage-fs /data dir"), "ok");

  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer x");
  auto reader = transactor->Subscribe(&ctx, {});
  std::vector<tolvek::v1::SubscribeItem> items;
  tolvek::v1::SubscribeItem item;
  while (reader->Read(&item)) items.push_back(item);
  // Finish is called once Read has returned false, so all items are drained before the final
  // status is read.
  const auto status = reader->Finish();
  // An ASSERT, because the checks below index into the vector.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].handshake().basis_t(), 7u);
  EXPECT_EQ(items[0].handshake().index_basis_t(), 2u);
  EXPECT_EQ(items[0].handshake().heartbeat_interval_ms(), 100u);
  EXPECT_EQ(items[0].handshake().schema(), std::string(2, '\0'));
  EXPECT_EQ(items[1].item_case(), tolvek::v1::SubscribeItem::ITEM_NOT_SET);
  EXPECT_EQ(items[2].tx_report().tx_instant(), 1000);
  EXPECT_EQ(items[3].index_basis().index_basis_t(), 8u);
  EXPECT_EQ(items[4].heartbeat().basis_t(), 8u);
  EXPECT_EQ(status.error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "cannot connect; now");

  {
    // A ClientContext serves a single RPC, so each call makes its own.
    grpc::ClientContext c;
    tolvek::v1::TransactResponse resp;
    ASSERT_TRUE(transactor->Transact(&c, {}, &resp).ok());
    EXPECT_EQ(resp.basis_t(), 8u);
    EXPECT_EQ(resp.tempids(),
              edn_payload(tolvek_edn::Edn::Map({{tolvek_edn::Edn::Str("a"), tolvek_edn::Edn::Long(5)},
                                                {tolvek_edn::Edn::Str("b"), tolvek_edn::Edn::Long(6)}})));
  }
  {
    grpc::ClientContext c;
    tolvek::v1::TransactResponse resp;
    const auto s = transactor->Transact(&c, {}, &resp);
    EXPECT_EQ(s.error_code(), StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(s.error_message(), "standby");
  }
  {
    grpc::ClientContext c;
    tolvek::v1::GetStorageInfoResponse resp;
    ASSERT_TRUE(catalog->GetStorageInfo(&c, {}, &resp).ok());
    EXPECT_EQ(resp.storage().filesystem().data_dir(), "/data dir");
  }
  // The empty request message serialises to no bytes, hence the empty string. Naming a method
  // filters the log, so the Transact and GetStorageInfo calls made above don't appear.
  EXPECT_EQ(
      control.execute("calls Subscribe"),
      "ok [{\"method\":\"/tolvek.v1.Transactor/Subscribe\",\"request\":\"\",\"authorization\":[\"Bearer "
      "x\"]}]");
  EXPECT_EQ(control.execute("clear-calls"), "ok");
  EXPECT_EQ(control.execute("calls"), "ok []");
}

TEST(HexTest, RoundTripAndRejects) {
  // The explicit length is needed because the first byte is zero and would otherwise end the
  // literal.
  EXPECT_EQ(to_hex(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(from_hex("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(from_hex("0"), std::nullopt);
  EXPECT_EQ(from_hex("zz"), std::nullopt);
  // A sign is something general number parsers often accept, so this pins that both characters
  // must be hex digits.
  EXPECT_EQ(from_hex("+1"), std::nullopt);
}

}  // namespace
}  // namespace tolvek_test
