// Peer and database handles: close semantics, views, the list of database
// states, the locks under concurrent closes and calls (run under TSan too),
// and the two carriers (composite values, TLS options).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/run_to_end.h"
#include "ffi/composite.h"
#include "ffi/handles.h"
#include "ffi/tls_options.h"
#include "tests/ffi/fake_peer.h"

namespace tolvek_ffi_test {
namespace {

using tolvek_client::ClientView;
using tolvek_edn::Edn;
using tolvek_ffi::DbHandle;
using tolvek_ffi::ErrorKind;
using tolvek_ffi::FfiError;
using tolvek_ffi::PeerHandle;
using tolvek_test::run_to_end;

// Follows the real path: take the peer, ask it for a database and register the new handle with the
// peer's state, so a later close reaches it. The peer must still be open, because the result is
// used even after a failed check.
DbHandle open_db(const PeerHandle& peer) {
  auto p = peer.peer();
  EXPECT_TRUE(p.ok());
  return DbHandle::make(run_to_end((*p)->async_db()).value(), peer.state());
}

// The ASSERT leaves only this helper, which is enough to avoid reading an error from a successful
// result.
void expect_closed(const tolvek_ffi::FfiResult<tolvek_client::Db>& r) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), FfiError("peer is closed", std::nullopt, ErrorKind::Closed));
}

// The count is already 1 before the name is first read, so the constructor asks and stores it.
// That is why the name is still there once the peer has been given up.
TEST(PeerHandle, AsksTheNameOnceAndKeepsItAfterClose) {
  auto fake = std::make_shared<FakePeer>();
  PeerHandle peer(fake);
  EXPECT_EQ(fake->name_asks(), 1);
  EXPECT_EQ(peer.database_name(), "people");
  peer.close();
  EXPECT_EQ(peer.database_name(), "people");
  EXPECT_EQ(fake->name_asks(), 1);
}

TEST(PeerHandle, CloseClosesLiveDatabasesSkipsDroppedOnesAndIsIdempotent) {
  std::weak_ptr<const FakePeer> weak_peer;
  std::weak_ptr<const FakeBackend> weak_backend;
  // The lambda keeps its local pointer from outliving it, so the handle ends up with the only
  // lasting reference to the peer. The weak pointers can then show that close really releases it.
  PeerHandle peer = [&] {
    auto fake = std::make_shared<FakePeer>();
    weak_peer = fake;
    weak_backend = fake->backend();
    return PeerHandle(fake);
  }();
  DbHandle a = open_db(peer);
  DbHandle b = *a.since(3);
  { DbHandle dropped = open_db(peer); }
  // Three entries: a, b and the dropped one. A handle that goes away does not remove its entry, so
  // close has to cope with entries whose state is gone.
  EXPECT_EQ(peer.state()->database_entries(), 3u);
  ASSERT_TRUE(a.db().ok());

  peer.close();
  // The handle gave up the peer and every database state its backend.
  EXPECT_TRUE(weak_peer.expired());
  EXPECT_TRUE(weak_backend.expired());
  EXPECT_EQ(peer.state()->database_entries(), 0u);
  expect_closed(a.db());
  expect_closed(b.db());
  EXPECT_FALSE(a.db_state()->is_open());
  ASSERT_FALSE(peer.peer().ok());
  EXPECT_EQ(peer.peer().error(), FfiError::closed());
  EXPECT_EQ(a.database_name(), "people");

  // The second close finds no peer and an empty list and must leave everything as it was.
  peer.close();
  expect_closed(a.db());
}

TEST(DbHandle, ViewConstructorsOnAClosedHandleFail) {
  PeerHandle peer(std::make_shared<FakePeer>());
  DbHandle db = open_db(peer);
  peer.close();
  // All five ways to derive a view are tried on the one closed handle. Each must report the close
  // instead of returning a handle that fails only later.
  for (const auto& r : {db.as_of(1), db.since(1), db.history(), db.as_of_instant(-1), db.since_instant(5)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), FfiError::closed());
  }
}

TEST(DbHandle, MadeAfterCloseStartsClosedButKnowsItsName) {
  auto fake = std::make_shared<FakePeer>();
  PeerHandle peer(fake);
  // An operation that took the peer before the close runs to its end...
  auto taken = peer.peer();
  // The result holds a reference of its own, which keeps the peer alive through the close, so the
  // call after it still works.
  ASSERT_TRUE(taken.ok());
  peer.close();
  auto db = run_to_end((*taken)->async_db());
  ASSERT_TRUE(db.ok());
  // ...and the database handle it then makes is closed from the start.
  DbHandle late = DbHandle::make(*db, peer.state());
  expect_closed(late.db());
  EXPECT_FALSE(late.db_state()->is_open());
  EXPECT_EQ(late.database_name(), "people");
  // A handle that starts closed is not listed, since no later close has anything to do for it.
  EXPECT_EQ(peer.state()->database_entries(), 0u);
}

// A client database holds its own reference to the backend. Closing takes away the handle's copy
// only, so work that already has the database can finish.
TEST(DbHandle, AClientDatabaseTakenBeforeCloseStillAnswers) {
  PeerHandle peer(std::make_shared<FakePeer>());
  DbHandle handle = open_db(peer);
  auto db = handle.db();
  ASSERT_TRUE(db.ok());
  peer.close();
  auto stats = run_to_end(db->async_stats());
  ASSERT_TRUE(stats.ok());
}

TEST(DbHandle, ViewsReplaceAndLeaveTheSourceHandleAlone) {
  PeerHandle peer(std::make_shared<FakePeer>());
  DbHandle base = open_db(peer);
  DbHandle since3 = *base.since(3);
  // The new view takes the place of the old one and is not combined with it: as_of(10) on a
  // since(3) handle gives plain as_of(10).
  DbHandle as_of10 = *since3.as_of(10);
  EXPECT_EQ(as_of10.db()->view(), ClientView::as_of(10));
  EXPECT_EQ(since3.db()->view(), ClientView::since(3));
  EXPECT_EQ(base.db()->view(), ClientView::current());
  EXPECT_EQ(since3.history()->db()->view(), ClientView::history());
  EXPECT_EQ(since3.as_of_instant(-1)->db()->view(), ClientView::as_of_instant(-1));
  EXPECT_EQ(since3.since_instant(7)->db()->view(), ClientView::since_instant(7));
  // A new state each, over the one backend.
  EXPECT_NE(as_of10.db_state(), since3.db_state());
  // Compares pointers: a derived view shares the connection's backend and does not make a second
  // one.
  EXPECT_EQ(as_of10.db()->backend(), base.db()->backend());
}

TEST(DbHandle, DroppedStatesArePrunedByTheNextHandle) {
  PeerHandle peer(std::make_shared<FakePeer>());
  DbHandle keep = open_db(peer);
  for (int i = 0; i < 100; ++i) {
    DbHandle temp = open_db(peer);
    // The live handles plus the one dropped since the last make.
    EXPECT_LE(peer.state()->database_entries(), 3u);
  }
  // That is keep and the hundredth temp, which is already dropped but stays listed until another
  // handle is made.
  EXPECT_EQ(peer.state()->database_entries(), 2u);
  { DbHandle last = open_db(peer); }
  // Making this handle prunes both the hundredth temp and last, which leaves keep and again: two
  // entries.
  DbHandle again = open_db(peer);
  EXPECT_EQ(peer.state()->database_entries(), 2u);
}

// Releasing the peer must not happen under the peer-slot lock: a peer whose
// release reads the handle's state would otherwise deadlock.
TEST(PeerHandle, ThePeerIsReleasedOutsideTheHandleLocks) {
  std::shared_ptr<tolvek_ffi::PeerState> state;
  bool saw_closed = false;
  {
    // The callback reads state when the peer is destroyed, not here, so state only has to be set
    // before the close below.
    auto fake = std::make_shared<FakePeer>([&] { saw_closed = !state->is_open(); });
    PeerHandle peer(fake);
    state = peer.state();
    // Leaves the handle with the last reference. Otherwise close would not destroy the peer, and
    // the callback would run too late to show anything about the locks.
    fake.reset();
    peer.close();
  }
  // True only if the state was already marked closed when the peer was released, so the order
  // inside close matters as well as the locks.
  EXPECT_TRUE(saw_closed);
}

// Threads make database handles, read them and derive views while others
// close the peer. Whatever the interleaving, no handle made from this peer
// answers after all closes returned, and TSan sees no race.
TEST(HandleConcurrency, CloseRacesMakeReadAndViews) {
  for (int round = 0; round < 20; ++round) {
    PeerHandle peer(std::make_shared<FakePeer>());
    // Opened before the threads start, so there is always a handle to derive views from, however
    // early the close comes.
    DbHandle root = open_db(peer);
    std::atomic<bool> go{false};
    // One list per thread, each written by its own thread only, so the lists need no lock. They
    // are read after the join.
    std::vector<std::vector<DbHandle>> made(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < made.size(); ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
          // Holding the result keeps the peer alive for this step even if a close comes in
          // between. The handle made next may then start closed, which is allowed.
          if (auto p = peer.peer(); p.ok()) {
            if (auto db = run_to_end((*p)->async_db()); db.ok())
              made[t].push_back(DbHandle::make(*db, peer.state()));
          }
          // Fails once the peer is closed, which is expected here. Only views made in time are
          // kept for the final check.
          if (auto v = root.as_of(static_cast<uint64_t>(i)); v.ok()) made[t].push_back(*v);
          (void)root.db();
          (void)peer.database_name();
        }
      });
    }
    // Two closers with the same delay also race each other, not just the threads that make
    // handles.
    for (int c = 0; c < 2; ++c) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        // The delay grows from 0 to 950 microseconds over the 20 rounds, which moves the close
        // through different stages of the other threads' work.
        std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
        peer.close();
      });
    }
    go.store(true);
    for (auto& th : threads) th.join();
    // The root is checked as well as the handles made during the race, because views were being
    // derived from it while it closed.
    expect_closed(root.db());
    for (const auto& list : made)
      for (const DbHandle& h : list) expect_closed(h.db());
  }
}

TEST(CompositeValue, DecodesOneWholeCodecValue) {
  const Edn value = Edn::Vector({Edn::Long(1), Edn::Str("x")});
  // The test encodes the value itself, so it can check both directions: decode gives the value
  // back and to_bytes returns the very same bytes.
  const auto bytes = tolvek_protocol::encode_edn(value);
  auto composite = tolvek_ffi::CompositeValue::from_bytes(bytes);
  ASSERT_TRUE(composite.ok()) << composite.error();
  EXPECT_EQ(composite->decode(), value);
  EXPECT_EQ(composite->to_bytes(), bytes);

  struct Case {
    std::vector<uint8_t> bytes;
    const char* message;
  };
  // A complete value followed by one more byte is refused, so bytes left over are never dropped in
  // silence.
  std::vector<uint8_t> trailing = bytes;
  trailing.push_back(0);
  // Too few bytes and too many give different texts. Cutting off the last byte reads the same as
  // having no bytes at all.
  for (const Case& c : std::vector<Case>{{{}, "truncated wire payload"},
                                         {trailing, "trailing bytes after wire payload"},
                                         {{bytes.begin(), bytes.end() - 1}, "truncated wire payload"}}) {
    auto bad = tolvek_ffi::CompositeValue::from_bytes(c.bytes);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), FfiError(c.message, std::nullopt, ErrorKind::Decode));
  }
}

// Takes the whole vector by move and gives the values back in the same positions, here the number
// first and then the string.
TEST(CompositeValue, DecodeAllKeepsOrder) {
  std::vector<tolvek_ffi::CompositeValue> values = {tolvek_ffi::CompositeValue::from_edn(Edn::Long(2)),
                                                    tolvek_ffi::CompositeValue::from_edn(Edn::Str("a"))};
  EXPECT_EQ(tolvek_ffi::CompositeValue::decode_all(std::move(values)),
            (std::vector<Edn>{Edn::Long(2), Edn::Str("a")}));
}

// Options left out stay unset in the config rather than becoming empty strings.
TEST(ClientTlsOptions, IntoConfig) {
  auto none = tolvek_ffi::ClientTlsOptions{}.into_config();
  EXPECT_FALSE(none.ca_pem);
  EXPECT_FALSE(none.server_name);
  // The text is only the opening line of a certificate, and it passes because the conversion
  // copies it without parsing.
  auto both =
      tolvek_ffi::ClientTlsOptions{std::string("-----BEGIN CERTIFICATE-----"), std::string("db.local")}
          .into_config();
  EXPECT_EQ(both.ca_pem, "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(both.server_name, "db.local");
}

}  // namespace
}  // namespace tolvek_ffi_test
