// The exact bytes every request form puts on the wire, as a real server
// receives them. Expectations are written out by hand from the field table
// (tag byte = field number << 3 | wire type), not produced by the encoder.
#include <gtest/gtest.h>

#include <functional>

#include "protocol/call_forms.h"
#include "protocol/client_fixture.h"
#include "protocol/pb.h"

namespace tolvek_protocol {
namespace {

using tolvek_test::ClientFixture;
using tolvek_test::opened;
using tolvek_test::run_to_end;

// One row of the table: send makes a single call against the fixture it is given, and expected_hex
// is what the server must then have recorded as the request body, in upper-case hexadecimal with
// single spaces. The name labels a failing row.
struct WireCase {
  const char* name;
  std::function<void(ClientFixture&)> send;
  const char* expected_hex;
};

// Every spec starts with the database name, four bytes on the wire (0A 02 64 62); the callback
// then adds at most the one field a row is about. An empty callback gives the plain current view.
pb::DbViewSpec view(std::function<void(pb::DbViewSpec&)> set) {
  pb::DbViewSpec spec;
  spec.set_database("db");
  set(spec);
  // Inside a request the spec is a nested message, so its own size comes first: 4 for the bare
  // name, 6 once a one-byte tag and a one-byte value are added.
  return spec;
}

// Puts the spec in field 1 of the request, so a row expects 0A, the spec's length, then the spec.
// For since 300 the spec is 0A 02 64 62 18 AC 02, seven bytes, hence 0A 07; 300 is 2 * 128 + 44,
// written low group first as AC (44 with the continuation bit) and 02. The call's result is
// dropped because the rows compare the request alone.
void send_stats(ClientFixture& f, pb::DbViewSpec spec) {
  pb::DbStatsRequest request;
  *request.mutable_db() = std::move(spec);
  (void)run_to_end(f.peer.async_db_stats(request));
}

// Zero values are the point of several rows: some fields vanish from the wire at 0, while others
// are written once they have been set, even to 0. A change in a field's presence therefore shows
// up here as extra or lost bytes.
TEST(RequestWire, EveryRequestFormHasTheExactBytes) {
  const WireCase cases[] = {
      {"storage info",
       [](ClientFixture& f) {
         pb::GetStorageInfoRequest r;
         r.set_database("db");
         (void)run_to_end(f.catalog.async_get_storage_info(r));
       },
       "0A 02 64 62"},
      {"sync holds field 1 only",
       [](ClientFixture& f) {
         pb::SyncRequest r;
         r.set_database("db");
         // A min_t of 0 adds no bytes, so the expected request is the same as if it had not been
         // set.
         r.set_min_t(0);
         (void)run_to_end(f.transactor.async_sync(r));
       },
       "0A 02 64 62"},
      {"subscribe at basis 0 leaves field 3 off",
       [](ClientFixture& f) {
         pb::SubscribeRequest r;
         r.set_database("db");
         // Appears as 10 03, field 2 as a varint. The rows spell the 3 out, so raising
         // kWireVersion means editing each row that sends it.
         r.set_wire_version(kWireVersion);
         auto s = opened(f.transactor.async_subscribe(r));
         // What the read returns is ignored, and a failed open just skips it; the recorded request
         // decides the row.
         if (s.ok()) (void)s->next();
       },
       "0A 02 64 62 10 03"},
      {"subscribe at basis 5 writes fields 1, 2, 3 in order",
       [](ClientFixture& f) {
         pb::SubscribeRequest r;
         // The setters run in reverse field order on purpose: the bytes must follow the field
         // numbers, not the order of the calls.
         r.set_basis_t(5);
         r.set_wire_version(kWireVersion);
         r.set_database("db");
         auto s = opened(f.transactor.async_subscribe(r));
         if (s.ok()) (void)s->next();
       },
       "0A 02 64 62 10 03 18 05"},
      {"transact without at_t has no field 4",
       [](ClientFixture& f) {
         pb::TransactRequest r;
         r.set_database("db");
         r.set_wire_version(kWireVersion);
         // The length is passed explicitly because the payload holds a zero byte; built from the
         // bare literal, the string would end after A1. A1 00 is an EDN vector with count 0.
         r.set_tx_data(std::string("\xA1\x00", 2));
         (void)run_to_end(f.transactor.async_transact(r));
       },
       "0A 02 64 62 10 03 1A 02 A1 00"},
      {"transact with at_t 0 still writes field 4",
       [](ClientFixture& f) {
         pb::TransactRequest r;
         r.set_database("db");
         r.set_wire_version(kWireVersion);
         r.set_tx_data(std::string("\xA1\x00", 2));
         // Unlike min_t in the sync row, at_t is written when set to 0, as 20 00. The row before,
         // which never sets it, must end at the transaction data.
         r.set_at_t(0);
         (void)run_to_end(f.transactor.async_transact(r));
       },
       "0A 02 64 62 10 03 1A 02 A1 00 20 00"},
      {"peer-server transact",
       [](ClientFixture& f) {
         pb::TransactRequest r;
         r.set_database("db");
         r.set_wire_version(kWireVersion);
         r.set_tx_data(std::string("\xA1\x00", 2));
         (void)run_to_end(f.peer.async_transact(r));
       },
       "0A 02 64 62 10 03 1A 02 A1 00"},
      {"current view holds field 1 only", [](ClientFixture& f) { send_stats(f, view([](auto&) {})); },
       "0A 04 0A 02 64 62"},
      {"as-of 0 still writes field 2",
       [](ClientFixture& f) { send_stats(f, view([](auto& v) { v.set_as_of(0); })); },
       "0A 06 0A 02 64 62 10 00"},
      {"since 300", [](ClientFixture& f) { send_stats(f, view([](auto& v) { v.set_since(300); })); },
       "0A 07 0A 02 64 62 18 AC 02"},
      {"history is field 4 true",
       [](ClientFixture& f) { send_stats(f, view([](auto& v) { v.set_history(true); })); },
       "0A 06 0A 02 64 62 20 01"},
      {"as-of instant -1 is a 10-byte varint",
       [](ClientFixture& f) { send_stats(f, view([](auto& v) { v.set_as_of_instant(-1); })); },
       "0A 0F 0A 02 64 62 28 FF FF FF FF FF FF FF FF FF 01"},
      {"since instant 0 still written",
       [](ClientFixture& f) { send_stats(f, view([](auto& v) { v.set_since_instant(0); })); },
       "0A 06 0A 02 64 62 30 00"},
      {"pull",
       [](ClientFixture& f) {
         pb::PullRequest r;
         *r.mutable_db() = view([](auto&) {});
         r.set_pattern(std::string("\xA1\x00", 2));
         // An EDN long: tag 20, then 54 hex, which is 84 and undoes zigzag to 42.
         r.set_entity(std::string("\x20\x54", 2));
         (void)run_to_end(f.peer.async_pull(r));
       },
       "0A 04 0A 02 64 62 12 02 A1 00 1A 02 20 54"},
      {"query with one database, args and fuel",
       [](ClientFixture& f) {
         pb::QueryRequest r;
         *r.add_dbs() = view([](auto& v) { v.set_as_of(7); });
         r.set_query(std::string("\xA1\x00", 2));
         r.set_args(std::string("\xA1\x00", 2));
         // 1000 is 7 * 128 + 104, so the varint is E8 (104 with the continuation bit) followed by
         // 07.
         r.set_fuel(1000);
         auto s = opened(f.peer.async_query(r));
         if (s.ok()) (void)s->next();
       },
       "0A 06 0A 02 64 62 10 07 12 02 A1 00 1A 02 A1 00 20 E8 07"},
      {"query without fuel leaves field 4 off",
       [](ClientFixture& f) {
         // The same request with fuel never set: the bytes must stop after the arguments, with no
         // 20 tag and no default value in its place.
         pb::QueryRequest r;
         *r.add_dbs() = view([](auto&) {});
         r.set_query(std::string("\xA1\x00", 2));
         r.set_args(std::string("\xA1\x00", 2));
         auto s = opened(f.peer.async_query(r));
         if (s.ok()) (void)s->next();
       },
       "0A 04 0A 02 64 62 12 02 A1 00 1A 02 A1 00"},
      {"datoms",
       [](ClientFixture& f) {
         pb::DatomsRequest r;
         *r.mutable_db() = view([](auto& v) { v.set_history(true); });
         r.set_index("eavt");
         r.set_components(std::string("\xA1\x00", 2));
         // The final 0A in the expected bytes is this limit, not another field 1 tag; it follows
         // tag 20, field 4 as a varint.
         r.set_limit(10);
         auto s = opened(f.peer.async_datoms(r));
         if (s.ok()) (void)s->next();
       },
       "0A 06 0A 02 64 62 20 01 12 04 65 61 76 74 1A 02 A1 00 20 0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, since only_request_hex expects a single recorded request; a
    // shared one would pile up the calls of earlier rows.
    ClientFixture f;
    c.send(f);
    EXPECT_EQ(f.only_request_hex(), c.expected_hex);
  }
}

// Sends default requests, as the bodies do not matter here. Transact exists on both the transactor
// and the peer server, so the full path with its service name is what tells the two calls apart.
TEST(RequestWire, EachMethodReachesItsPath) {
  ClientFixture f;
  (void)run_to_end(f.catalog.async_get_storage_info({}));
  (void)opened(f.transactor.async_subscribe({})).value().next();
  (void)run_to_end(f.transactor.async_sync({}));
  (void)run_to_end(f.transactor.async_transact({}));
  (void)run_to_end(f.peer.async_transact({}));
  (void)run_to_end(f.peer.async_pull({}));
  (void)opened(f.peer.async_query({})).value().next();
  (void)run_to_end(f.peer.async_db_stats({}));
  (void)opened(f.peer.async_datoms({})).value().next();
  std::vector<std::string> methods;
  // The calls above run one after another, so the recorded order is the order they were made in,
  // and the expected list has to be changed together with them.
  for (const auto& call : f.server.calls()) methods.push_back(call.method);
  EXPECT_EQ(methods,
            (std::vector<std::string>{"/tolvek.v1.Catalog/GetStorageInfo", "/tolvek.v1.Transactor/Subscribe",
                                      "/tolvek.v1.Transactor/Sync", "/tolvek.v1.Transactor/Transact",
                                      "/tolvek.v1.PeerServer/Transact", "/tolvek.v1.PeerServer/Pull",
                                      "/tolvek.v1.PeerServer/Query", "/tolvek.v1.PeerServer/DbStats",
                                      "/tolvek.v1.PeerServer/Datoms"}));
}

}  // namespace
}  // namespace tolvek_protocol
