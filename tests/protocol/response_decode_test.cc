// Decoding responses and stream items that a real server sends as raw bytes,
// written out by hand from the field table.
#include <gtest/gtest.h>

#include "protocol/call_forms.h"
#include "protocol/client_fixture.h"
#include "protocol/pb.h"

namespace tolvek_protocol {
namespace {

using tolvek_test::ClientFixture;
using tolvek_test::hex_bytes;
using tolvek_test::opened;
using tolvek_test::replying;
using tolvek_test::run_to_end;

// The scripted items arrive in order, one per next(). Each read has two layers to check before the
// item is touched: whether the call is still good, and whether there is an item at all.
TEST(ResponseDecode, SubscribeItemsIncludingOneWithNoMember) {
  ClientFixture f;
  f.server.set_standing(std::string(path::kSubscribe),
                        replying(
                            {
                                // handshake {basis 9, index basis 4, schema A1 00, heartbeat 1500}
                                hex_bytes("0A 0B 08 09 10 04 1A 02 A1 00 20 DC 0B"),
                                "",  // an item with no member
                                     // tx report {t 10, instant -1, datoms 00}
                                hex_bytes("12 10 08 0A 10 FF FF FF FF FF FF FF FF FF 01 1A 01 00"),
                                hex_bytes("1A 02 08 05"),  // index basis 5
                                hex_bytes("22 02 08 0A"),  // heartbeat at 10
                            },
                            grpc::Status::OK));
  auto stream = opened(f.transactor.async_subscribe({}));
  ASSERT_TRUE(stream.ok());

  auto handshake = stream->next();
  ASSERT_TRUE(handshake.ok() && handshake->has_value());
  ASSERT_EQ((*handshake)->item_case(), pb::SubscribeItem::kHandshake);
  EXPECT_EQ((*handshake)->handshake().basis_t(), 9u);
  EXPECT_EQ((*handshake)->handshake().index_basis_t(), 4u);
  EXPECT_EQ((*handshake)->handshake().schema(), std::string("\xA1\x00", 2));
  // The interval arrives as DC 0B: 92 in the low group plus 11 * 128 makes 1500.
  EXPECT_EQ((*handshake)->handshake().heartbeat_interval_ms(), 1500u);

  auto empty = stream->next();
  // Zero bytes form a valid message with all fields at their defaults. The item must therefore be
  // present with no member chosen, and must not be taken for the end of the stream.
  ASSERT_TRUE(empty.ok() && empty->has_value());
  EXPECT_EQ((*empty)->item_case(), pb::SubscribeItem::ITEM_NOT_SET);

  auto report = stream->next();
  ASSERT_TRUE(report.ok() && report->has_value());
  // No item_case check is needed first: the accessor of a member that is not set returns a default
  // message, whose t would be 0 and fail here.
  EXPECT_EQ((*report)->tx_report().t(), 10u);
  // A negative instant travels as a ten-byte varint, which must come back as -1 and not as a huge
  // positive number.
  EXPECT_EQ((*report)->tx_report().tx_instant(), -1);
  // One zero byte, again with an explicit length; without it the expected string would be empty.
  EXPECT_EQ((*report)->tx_report().datoms(), std::string("\x00", 1));

  auto index = stream->next();
  ASSERT_TRUE(index.ok() && index->has_value());
  EXPECT_EQ((*index)->index_basis().index_basis_t(), 5u);

  auto heartbeat = stream->next();
  ASSERT_TRUE(heartbeat.ok() && heartbeat->has_value());
  // Checks which member arrived; the t of 10 it carries is not compared.
  EXPECT_EQ((*heartbeat)->item_case(), pb::SubscribeItem::kHeartbeat);

  auto end = stream->next();
  // A stream closed with an OK status ends as a successful read without an item, so callers tell
  // the end from a failure by ok().
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  // The end stays the end.
  auto again = stream->next();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());
}

// The nested lengths must agree with the content: seven one-letter texts of 3 bytes and a 6-byte
// expiry make 27 (1B), and the tag and length around them make 29 (1D). Adding a field to the
// bytes means raising both.
TEST(ResponseDecode, StorageConnectionWithEveryS3Field) {
  ClientFixture f;
  // basis 3; storage { s3 { bucket "b", prefix "p", access "a", secret "s",
  // session "t", region "r", endpoint "e", expires 1700000000 } }
  f.server.set_standing(std::string(path::kGetStorageInfo),
                        replying({hex_bytes("08 03 12 1D 2A 1B 0A 01 62 12 01 70 1A 01 61 22 01 73 2A 01 74 "
                                            "32 01 72 3A 01 65 40 80 E2 CF AA 06")},
                                 grpc::Status::OK));
  auto info = run_to_end(f.catalog.async_get_storage_info({}));
  ASSERT_TRUE(info.ok()) << info.error().error_message();
  EXPECT_EQ(info->basis_t(), 3u);
  ASSERT_TRUE(info->has_storage());
  // Stops the test on another backend, where s3() would give a default message and every
  // comparison below would fail without showing why.
  ASSERT_EQ(info->storage().backend_case(), pb::StorageConnection::kS3);
  const auto& s3 = info->storage().s3();
  // Each text field has its own letter, so two swapped field numbers cannot go unnoticed.
  EXPECT_EQ(s3.bucket(), "b");
  EXPECT_EQ(s3.prefix(), "p");
  EXPECT_EQ(s3.access_key_id(), "a");
  EXPECT_EQ(s3.secret_access_key(), "s");
  EXPECT_EQ(s3.session_token(), "t");
  EXPECT_EQ(s3.region(), "r");
  EXPECT_EQ(s3.endpoint_url(), "e");
  EXPECT_EQ(s3.expires_unix_seconds(), 1700000000);
}

// The unknown tag 48 is field 9 with wire type 0, which is enough for the decoder to step over its
// value. Skipping it must neither fail the call nor disturb basis_t.
TEST(ResponseDecode, UnknownFieldsAreSkippedAndMissingStorageIsAbsent) {
  ClientFixture f;
  // basis 1, then an unknown field 9 (varint 5)
  f.server.set_standing(std::string(path::kGetStorageInfo),
                        replying({hex_bytes("08 01 48 05")}, grpc::Status::OK));
  auto info = run_to_end(f.catalog.async_get_storage_info({}));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->basis_t(), 1u);
  // Storage that was not sent is reported as absent, which differs from storage sent with empty
  // content.
  EXPECT_FALSE(info->has_storage());
}

TEST(ResponseDecode, MemoryAndFilesystemMembers) {
  ClientFixture f;
  f.server.set_standing(std::string(path::kGetStorageInfo),
                        replying({hex_bytes("12 02 0A 00")}, grpc::Status::OK));
  auto memory = run_to_end(f.catalog.async_get_storage_info({}));
  ASSERT_TRUE(memory.ok());
  // The memory member has length 0 (0A 00), so its mere presence selects the backend; there is no
  // content to recognise it by.
  EXPECT_EQ(memory->storage().backend_case(), pb::StorageConnection::kMemory);

  // Replaces the reply set earlier for the same path, so this must come after the first call has
  // finished.
  f.server.set_standing(std::string(path::kGetStorageInfo),
                        replying({hex_bytes("12 05 12 03 0A 01 64")}, grpc::Status::OK));
  auto fs = run_to_end(f.catalog.async_get_storage_info({}));
  ASSERT_TRUE(fs.ok());
  EXPECT_EQ(fs->storage().filesystem().data_dir(), "d");
}

// The statistics carry 1 to 4 in fields 1 to 4, so a value read from the wrong field shows up as
// the wrong number.
TEST(ResponseDecode, UnaryResponsesOfThePeerServer) {
  ClientFixture f;
  f.server.set_standing(std::string(path::kDbStats),
                        replying({hex_bytes("08 01 10 02 18 03 20 04")}, grpc::Status::OK));
  // A path of its own: kPeerTransact is the peer server's Transact, not the transactor's method of
  // the same name.
  f.server.set_standing(std::string(path::kPeerTransact),
                        replying({hex_bytes("08 01 10 02 18 7F 22 02 A2 00 2A 01 00")}, grpc::Status::OK));
  auto stats = run_to_end(f.peer.async_db_stats({}));
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->basis_t(), 1u);
  EXPECT_EQ(stats->datom_count(), 2u);
  EXPECT_EQ(stats->entity_count(), 3u);
  EXPECT_EQ(stats->attribute_count(), 4u);
  auto tx = run_to_end(f.peer.async_transact({}));
  ASSERT_TRUE(tx.ok());
  EXPECT_EQ(tx->basis_before(), 1u);
  EXPECT_EQ(tx->basis_t(), 2u);
  // 7F is read as a plain varint, 127; a zigzag reading would give -64.
  EXPECT_EQ(tx->tx_instant(), 127);
  // An EDN map with count 0, passed on as raw bytes and not decoded by the call.
  EXPECT_EQ(tx->tempids(), std::string("\xA2\x00", 2));
}

// The field is a single value that occurs twice on the wire, first 1 and then 7. Protocol Buffers
// lets the last occurrence win, so this is neither an error nor a list.
TEST(ResponseDecode, RepeatedScalarKeepsItsLastValue) {
  ClientFixture f;
  f.server.set_standing(std::string(path::kSync), replying({hex_bytes("08 01 08 07")}, grpc::Status::OK));
  auto sync = run_to_end(f.transactor.async_sync({}));
  ASSERT_TRUE(sync.ok());
  EXPECT_EQ(sync->basis_t(), 7u);
}

// A known field with the wrong wire type must fail the call, unlike an unknown field number, which
// is skipped. The server answers OK in both cases, so the INTERNAL status arises on the client
// while decoding.
TEST(ResponseDecode, WrongWireTypeFailsTheCall) {
  ClientFixture f;
  // field 1 as length-delimited instead of varint
  f.server.set_standing(std::string(path::kSync), replying({hex_bytes("0A 01 00")}, grpc::Status::OK));
  auto sync = run_to_end(f.transactor.async_sync({}));
  ASSERT_FALSE(sync.ok());
  EXPECT_EQ(sync.error().error_code(), grpc::StatusCode::INTERNAL);

  // inside a nested message: storage { filesystem { data_dir as a varint } }
  f.server.set_standing(std::string(path::kGetStorageInfo),
                        replying({hex_bytes("12 04 12 02 08 01")}, grpc::Status::OK));
  // Both outer lengths are right here (4 and 2) and just the innermost tag is wrong, so the check
  // has to reach into nested messages.
  auto info = run_to_end(f.catalog.async_get_storage_info({}));
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().error_code(), grpc::StatusCode::INTERNAL);
}

}  // namespace
}  // namespace tolvek_protocol
