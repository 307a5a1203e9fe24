// How call failures reach callers: the server's statuses unchanged, the
// client's own failures (over-size message, unary answer without a message,
// a message that does not parse, cancellation) as this module defines them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "protocol/call_forms.h"
#include "protocol/client_fixture.h"
#include "protocol/status_text.h"
#include "runtime/async_runtime.h"

namespace tolvek_protocol {
namespace {

using tolvek_test::Calls;
using tolvek_test::ClientFixture;
using tolvek_test::hex_bytes;
using tolvek_test::replying;

// A DatomChunk of exactly `size` bytes on the wire (size >= 2^21 + 5).
std::string chunk_of_size(std::size_t size) {
  // 0x0A is the protobuf tag for field 1, length-delimited: (1 << 3) | 2.
  std::string out = "\x0A";
  // The tag takes one byte and the length four, so a size of 4194304 leaves 4194299 bytes of
  // payload. Four varint bytes hold 28 bits, so the length must stay below 2^28 or its top bits
  // are lost.
  std::size_t len = size - 1 - 4;  // a four-byte length varint
  // A varint goes out seven bits at a time, lowest group first, with 0x80 set on all but the last
  // byte. For 4194299 the bytes are FB FF FF 01.
  for (int i = 0; i < 4; ++i) {
    unsigned char b = static_cast<unsigned char>((len >> (7 * i)) & 0x7F);
    if (i < 3) b |= 0x80;
    out += static_cast<char>(b);
  }
  out.append(len, 'x');
  return out;
}

// Each status is sent twice: as the whole reply to a unary call, and after one good message on a
// stream. The stream must still open and deliver that message, so the failure shows up at the
// second read.
TEST(CallStatus, ServerStatusesArriveUnchanged) {
  struct Case {
    grpc::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "query fuel exhausted"},
      // The library's own text, but sent by the server: still the server's.
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (5 vs. 4194304)"},
      {grpc::StatusCode::UNIMPLEMENTED, "not here"},
      {grpc::StatusCode::UNIMPLEMENTED, ""},
      {grpc::StatusCode::UNAVAILABLE, "try later"},
      {grpc::StatusCode::PERMISSION_DENIED, "no access"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ClientFixture f;
    Calls calls(f);
    grpc::Status status(c.code, c.message);
    f.server.set_standing(std::string(path::kDbStats), replying({}, status));
    // The bytes 08 01 are field 1 as a varint of value 1, enough for a chunk that parses.
    f.server.set_standing(std::string(path::kQuery), replying({hex_bytes("08 01")}, status));
    auto unary = calls.db_stats();
    ASSERT_FALSE(unary.ok());
    EXPECT_EQ(unary.error().error_code(), c.code);
    EXPECT_EQ(unary.error().error_message(), c.message);

    auto stream = calls.query();
    ASSERT_TRUE(stream.ok());
    auto first = stream->next();
    ASSERT_TRUE(first.ok() && first->has_value());
    auto failed = stream->next();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().error_code(), c.code);
    EXPECT_EQ(failed.error().error_message(), c.message);
  }
}

// No script is set, so the server answers UNIMPLEMENTED by itself and the client passes it on as a
// failure.
TEST(CallStatus, UnscriptedMethodIsTheServersUnimplemented) {
  ClientFixture f;
  Calls calls(f);
  auto pull = calls.pull();
  ASSERT_FALSE(pull.ok());
  EXPECT_EQ(pull.error().error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

// The server reports OK, but there is no message to return, so the client turns the call into an
// INTERNAL failure of its own.
TEST(CallStatus, UnaryOkWithoutMessageIsMissingResponse) {
  ClientFixture f;
  Calls calls(f);
  f.server.set_standing(std::string(path::kTransact), replying({}, grpc::Status::OK));
  auto tx = calls.transact();
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(tx.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(tx.error().error_message(), "Missing response message.");
}

// The message parses as a good answer, yet the status that follows wins and the caller never gets
// the message.
TEST(CallStatus, MessageFollowedByErrorIsTheError) {
  ClientFixture f;
  Calls calls(f);
  f.server.set_standing(std::string(path::kSync),
                        replying({hex_bytes("08 01")}, grpc::Status(grpc::StatusCode::ABORTED, "late")));
  auto sync = calls.sync();
  ASSERT_FALSE(sync.ok());
  EXPECT_EQ(sync.error().error_code(), grpc::StatusCode::ABORTED);
}

// A unary answer is the first message; a hostile server's further messages
// are no answers, but the call still reads them to its end: one over the
// limit is OUT_OF_RANGE, and the status after them decides.
TEST(CallStatus, UnaryAnswerIsTheFirstMessageAndTheCallIsReadToItsEnd) {
  const std::size_t limit = 4 * 1024 * 1024;
  std::vector<std::string> many;
  // These carry basis_t 2 while the first message carries 1, so an answer taken from a later
  // message would show.
  for (int i = 0; i < 20; ++i) many.push_back(hex_bytes("08 02"));
  struct Case {
    const char* name;
    std::vector<std::string> after;  // the messages after SyncResponse{basis_t: 1}
    grpc::Status status;
    grpc::StatusCode code;
    std::string message;
  };
  // In the last case the server's status is OK, so OUT_OF_RANGE can come only from the client
  // reading on past the first message.
  const Case cases[] = {
      {"one more, OK", {hex_bytes("08 02")}, grpc::Status::OK, grpc::StatusCode::OK, ""},
      {"many more, then an error", many, grpc::Status(grpc::StatusCode::ABORTED, "late"),
       grpc::StatusCode::ABORTED, "late"},
      {"one over the limit",
       {std::string(limit + 1, 'x'), hex_bytes("08 02")},
       grpc::Status::OK,
       grpc::StatusCode::OUT_OF_RANGE,
       "Received message larger than max (4194305 vs. 4194304)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientFixture f;
    Calls calls(f);
    std::vector<std::string> messages{hex_bytes("08 01")};
    messages.insert(messages.end(), c.after.begin(), c.after.end());
    f.server.set_standing(std::string(path::kSync), replying(messages, c.status));
    // The second round uses the same client and the same standing script, so messages left over
    // from one call must not disturb the next.
    for (int again = 0; again < 2; ++again) {
      auto sync = calls.sync();
      if (c.code == grpc::StatusCode::OK) {
        ASSERT_TRUE(sync.ok()) << sync.error().error_message();
        EXPECT_EQ(sync->basis_t(), 1u);
      } else {
        ASSERT_FALSE(sync.ok());
        EXPECT_EQ(sync.error().error_code(), c.code);
        EXPECT_EQ(sync.error().error_message(), c.message);
      }
    }
  }
}

// The limit is inclusive: 4194304 bytes arrive, one more byte fails.
TEST(CallStatus, ReceiveLimitIsFourMebibytesAndOverIsOutOfRange) {
  ClientFixture f;
  Calls calls(f);
  const std::size_t limit = 4 * 1024 * 1024;
  f.server.set_standing(std::string(path::kDatoms),
                        replying({chunk_of_size(limit), chunk_of_size(limit + 1)}, grpc::Status::OK));
  auto stream = calls.datoms();
  ASSERT_TRUE(stream.ok());
  auto at_limit = stream->next();
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().error_message();
  ASSERT_TRUE(at_limit->has_value());
  // The payload is the whole message less its five bytes of tag and length, 4194299.
  EXPECT_EQ((*at_limit)->datoms().size(), limit - 5);
  auto over = stream->next();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(over.error().error_message(), "Received message larger than max (4194305 vs. 4194304)");
  // The failure is lasting: a further read reports it again instead of the end of the stream.
  auto again = stream->next();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().error_code(), grpc::StatusCode::OUT_OF_RANGE);

  // A unary answer over the limit, and one past the library's own cap.
  for (std::size_t size : {limit + 1, std::size_t{65} * 1024 * 1024}) {
    SCOPED_TRACE(size);
    f.server.set_standing(std::string(path::kPull), replying({std::string(size, 'x')}, grpc::Status::OK));
    auto pull = calls.pull();
    ASSERT_FALSE(pull.ok());
    // Both sizes must give the same code; the message is printed for diagnosis but not compared.
    EXPECT_EQ(pull.error().error_code(), grpc::StatusCode::OUT_OF_RANGE) << pull.error().error_message();
  }
}

// In 12 05 00 the tag opens field 2 and promises five bytes, but only one follows.
TEST(CallStatus, StreamedMessageThatDoesNotParseIsAnError) {
  ClientFixture f;
  Calls calls(f);
  // a good chunk, then a length-delimited field cut short
  f.server.set_standing(
      std::string(path::kQuery),
      replying({hex_bytes("08 02"), hex_bytes("12 05 00"), hex_bytes("08 01")}, grpc::Status::OK));
  auto stream = calls.query();
  ASSERT_TRUE(stream.ok());
  auto first = stream->next();
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((*first)->shape(), 2);
  // The second round would reach the good chunk 08 01 if reading went on past the bad one; instead
  // the error stays.
  for (int i = 0; i < 2; ++i) {
    auto bad = stream->next();
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().error_code(), grpc::StatusCode::INTERNAL);
  }
}

// Cancelling must produce a CANCELLED result that the awaiting code receives, both for a unary
// call and for a read on an open stream.
TEST(CallStatus, CancellingTheTaskEndsACallInFlightPromptly) {
  ClientFixture f;
  f.server.set_standing(std::string(path::kSync), tolvek_test::Script().hang());
  f.server.set_standing(std::string(path::kSubscribe), tolvek_test::Script().hang());
  auto& runtime = tolvek_runtime::AsyncRuntime::global();

  auto started = std::chrono::steady_clock::now();
  auto sync_task = runtime.spawn(f.transactor.async_sync({}));
  // The pause gives the call time to get under way, so that the cancel meets it in flight and not
  // before it starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sync_task.cancel();
  // Waiting with a bound before the join makes a cancel that has no effect fail the test instead
  // of blocking it.
  ASSERT_TRUE(sync_task.wait_for(tolvek_test::kPatience));
  auto sync = sync_task.join();
  // There are two results to tell apart: the outer one says whether the task finished with a
  // value, the inner one is the outcome of the call itself.
  ASSERT_TRUE(sync.ok()) << "the call was dropped rather than answered";
  ASSERT_FALSE(sync->ok());
  EXPECT_EQ(sync->error().error_code(), grpc::StatusCode::CANCELLED);

  // Opening completes although the script hangs, so it can be run to its end here; only the read
  // that follows is cancelled.
  auto stream = tolvek_test::run_to_end(f.transactor.async_subscribe({}));
  ASSERT_TRUE(stream.ok());
  auto read_task = runtime.spawn(stream->async_next());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  read_task.cancel();
  ASSERT_TRUE(read_task.wait_for(tolvek_test::kPatience));
  auto item = read_task.join();
  ASSERT_TRUE(item.ok()) << "the read was dropped rather than answered";
  ASSERT_FALSE(item->ok());
  EXPECT_EQ(item->error().error_code(), grpc::StatusCode::CANCELLED);
  // The time covers both halves, including the two pauses of 100 ms, which leaves about 1.8
  // seconds for everything else.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// An empty message drops the whole message part, and quotes and line feeds are escaped, so the
// text stays on one line. OK has a description like the failures.
TEST(StatusText, CodeDescriptionThenQuotedMessage) {
  EXPECT_EQ(status_text(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no access")),
            "code: 'The caller does not have permission to execute the specified operation', message: \"no "
            "access\"");
  EXPECT_EQ(status_text(grpc::Status(grpc::StatusCode::UNAVAILABLE, "")),
            "code: 'The service is currently unavailable'");
  EXPECT_EQ(status_text(grpc::Status(grpc::StatusCode::INTERNAL, "a \"q\"\n")),
            "code: 'Internal error', message: \"a \\\"q\\\"\\n\"");
  EXPECT_EQ(status_text(grpc::Status(grpc::StatusCode::OK, "")),
            "code: 'The operation completed successfully'");
}

}  // namespace
}  // namespace tolvek_protocol
