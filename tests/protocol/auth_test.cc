// The bearer-token interceptor, alone and on calls a real server receives.
#include <gtest/gtest.h>

#include "protocol/auth.h"
#include "protocol/call_forms.h"
#include "protocol/client_fixture.h"

namespace tolvek_protocol {
namespace {

using tolvek_test::ClientFixture;
using tolvek_test::opened;
using tolvek_test::replying;
using tolvek_test::run_to_end;

// A default-constructed interceptor holds no token, which is not the same as holding an empty one:
// the call succeeds and even an authorization entry already present stays as it was.
TEST(TokenInterceptor, WithoutTokenLeavesMetadataAlone) {
  Metadata metadata{{"authorization", "Basic x"}, {"other", "1"}};
  ASSERT_TRUE(TokenInterceptor().call(metadata).ok());
  EXPECT_EQ(metadata, (Metadata{{"authorization", "Basic x"}, {"other", "1"}}));
}

// With a token set, both old entries go and a single Bearer entry takes their place, while entries
// under other keys are kept.
TEST(TokenInterceptor, ReplacesEveryExistingAuthorizationEntry) {
  Metadata metadata{{"authorization", "a"}, {"authorization", "b"}, {"other", "1"}};
  ASSERT_TRUE(TokenInterceptor("tok3n").call(metadata).ok());
  EXPECT_EQ(metadata, (Metadata{{"authorization", "Bearer tok3n"}, {"other", "1"}}));
}

// Every accepted token here stays within the bytes 0x20 (space) to 0x7E (tilde); an empty token
// passes too. A refusal is an INTERNAL error.
TEST(TokenInterceptor, RefusesBytesThatCannotTravelAsMetadata) {
  struct Case {
    const char* name;
    std::string token;
    bool accepted;
  };
  // The nul case gives its length, 3, because a std::string built from the bare literal would stop
  // at the nul and hold just "a", which is acceptable.
  const Case cases[] = {
      {"ascii", "abcXYZ019-._~+/=", true},
      {"empty", "", true},
      {"space and punctuation", "a b!\"#$%&'()*,:;<>?@[\\]^`{|}", true},
      {"line feed", "a\nb", false},
      {"nul", std::string("a\0b", 3), false},
      {"escape", "a\x1b", false},
      {"delete", "a\x7f", false},
      // Accepted by the protocol but fatal to the gRPC library in use.
      {"tab", "a\tb", false},
      {"non-ascii utf-8", "caf\xc3\xa9", false},
      {"byte 0xff", "\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata metadata;
    auto result = TokenInterceptor(c.token).call(metadata);
    EXPECT_EQ(result.ok(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(metadata, (Metadata{{"authorization", "Bearer " + c.token}}));
    } else {
      EXPECT_EQ(result.error().error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(result.error().error_message(), "token is not valid metadata");
      // A refused token must leave no partial entry behind.
      EXPECT_TRUE(metadata.empty());
    }
  }
}

// An absent token sends no entry, but an empty one still sends "Bearer " with nothing after the
// space.
TEST(TokenOnTheWire, ServerSeesExactlyOneEntryOrNone) {
  struct Case {
    const char* name;
    std::optional<std::string> token;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"no token", std::nullopt, {}},
      {"ascii", "s3cr3t", {"Bearer s3cr3t"}},
      {"empty", "", {"Bearer "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientFixture f(c.token);
    // The one scripted message is empty, which is a valid protobuf message with default fields, so
    // the unary call has an answer and succeeds.
    f.server.set_standing(std::string(path::kSync), replying({""}, grpc::Status::OK));
    ASSERT_TRUE(run_to_end(f.transactor.async_sync({})).ok());
    // Subscribe has no script, yet opening it succeeds; the outcome of the read is dropped because
    // the test looks only at what the server recorded.
    auto stream = opened(f.transactor.async_subscribe({}));
    ASSERT_TRUE(stream.ok());
    (void)stream->next();
    auto calls = f.server.calls();
    // One unary and one streaming call, so both forms are shown to carry the token.
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) EXPECT_EQ(call.authorization, c.seen);
  }
}

TEST(TokenOnTheWire, RefusedTokenSendsNothingAndKeepsTheProcessAlive) {
  for (const std::string token : {"a\nb", "a\tb", "caf\xc3\xa9"}) {
    SCOPED_TRACE(token);
    ClientFixture f(token);
    for (int i = 0; i < 2; ++i) {  // the same refusal on every call
      auto sync = run_to_end(f.transactor.async_sync({}));
      ASSERT_FALSE(sync.ok());
      EXPECT_EQ(sync.error().error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(sync.error().error_message(), "token is not valid metadata");
      // The refusal comes when the stream is opened, not at its first read, and it holds for the
      // peer client as well as the transactor.
      auto stream = opened(f.peer.async_query({}));
      ASSERT_FALSE(stream.ok());
      EXPECT_EQ(stream.error().error_message(), "token is not valid metadata");
    }
    // Checked after both rounds, so neither the unary nor the streaming attempts reached the
    // server.
    EXPECT_TRUE(f.server.calls().empty());
  }
}

}  // namespace
}  // namespace tolvek_protocol
