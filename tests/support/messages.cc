/*
 * Fills one local protobuf message per call and hands it to bytes(), so the returned string is all
 * that outlives the call. The stream answers share the SubscribeItem type and differ in which
 * member is set, while the storage answers all start from storage_response and then add as much of
 * the storage field as their case needs. Arguments are passed on unchecked, which lets a script
 * send combinations that don't fit together.
 */
#include "tests/support/messages.h"

namespace tolvek_test::msg {

using namespace tolvek::v1;

std::string handshake(uint64_t basis_t, uint64_t index_basis_t, const std::string& schema,
                      uint64_t heartbeat_interval_ms) {
  SubscribeItem item;
  // Calling the mutable accessor is what selects this member of the item; the setters then fill it
  // in place.
  auto* h = item.mutable_handshake();
  h->set_basis_t(basis_t);
  h->set_index_basis_t(index_basis_t);
  h->set_schema(schema);
  h->set_heartbeat_interval_ms(heartbeat_interval_ms);
  return bytes(item);
}

std::string tx_report(uint64_t t, int64_t tx_instant, const std::string& datoms) {
  SubscribeItem item;
  auto* r = item.mutable_tx_report();
  r->set_t(t);
  r->set_tx_instant(tx_instant);
  r->set_datoms(datoms);
  return bytes(item);
}

std::string index_basis(uint64_t index_basis_t) {
  SubscribeItem item;
  item.mutable_index_basis()->set_index_basis_t(index_basis_t);
  return bytes(item);
}

std::string heartbeat(uint64_t basis_t) {
  SubscribeItem item;
  item.mutable_heartbeat()->set_basis_t(basis_t);
  return bytes(item);
}

// A default item serialises to zero bytes. It still parses, and the reader sees ITEM_NOT_SET.
std::string empty_item() { return bytes(SubscribeItem()); }

std::string sync_response(uint64_t basis_t) {
  SyncResponse r;
  r.set_basis_t(basis_t);
  return bytes(r);
}

std::string transact_response(uint64_t basis_before, uint64_t basis_t, int64_t tx_instant,
                              const std::string& tempids, const std::string& tx_data) {
  TransactResponse r;
  r.set_basis_before(basis_before);
  r.set_basis_t(basis_t);
  r.set_tx_instant(tx_instant);
  r.set_tempids(tempids);
  r.set_tx_data(tx_data);
  return bytes(r);
}

namespace {

// Sets the basis and leaves storage untouched, because merely calling mutable_storage() would make
// the field present and storage_absent could no longer be told from storage_no_backend.
GetStorageInfoResponse storage_response(uint64_t basis_t) {
  GetStorageInfoResponse r;
  r.set_basis_t(basis_t);
  return r;
}

}  // namespace

std::string storage_filesystem(const std::string& data_dir, uint64_t basis_t) {
  auto r = storage_response(basis_t);
  r.mutable_storage()->mutable_filesystem()->set_data_dir(data_dir);
  return bytes(r);
}

std::string storage_postgres(const std::string& connection_string, uint64_t basis_t) {
  auto r = storage_response(basis_t);
  r.mutable_storage()->mutable_postgres()->set_connection_string(connection_string);
  return bytes(r);
}

std::string storage_memory(uint64_t basis_t) {
  auto r = storage_response(basis_t);
  // Called for its side effect: it marks the memory member as present although it has no content
  // here. Without it the answer would equal storage_no_backend.
  r.mutable_storage()->mutable_memory();
  return bytes(r);
}

std::string storage_turso(const std::string& path, uint64_t basis_t) {
  auto r = storage_response(basis_t);
  r.mutable_storage()->mutable_turso()->set_path(path);
  return bytes(r);
}

std::string storage_s3(const S3Storage& s3, uint64_t basis_t) {
  auto r = storage_response(basis_t);
  *r.mutable_storage()->mutable_s3() = s3;
  return bytes(r);
}

std::string storage_no_backend(uint64_t basis_t) {
  auto r = storage_response(basis_t);
  // Makes the storage field present but empty, with no backend chosen.
  r.mutable_storage();
  return bytes(r);
}

std::string storage_absent(uint64_t basis_t) { return bytes(storage_response(basis_t)); }

// Each call builds one chunk on its own. The caller decides the order of chunks and which one
// carries last.
std::string query_chunk(int32_t shape, const std::string& rows, bool last) {
  QueryResultChunk c;
  c.set_shape(shape);
  c.set_rows(rows);
  c.set_last(last);
  return bytes(c);
}

std::string datom_chunk(const std::string& datoms, bool last) {
  DatomChunk c;
  c.set_datoms(datoms);
  c.set_last(last);
  return bytes(c);
}

std::string pull_response(const std::string& result) {
  PullResponse r;
  r.set_result(result);
  return bytes(r);
}

std::string db_stats(uint64_t basis_t, uint64_t datoms, uint64_t entities, uint64_t attributes) {
  DbStatsResponse r;
  r.set_basis_t(basis_t);
  r.set_datom_count(datoms);
  r.set_entity_count(entities);
  r.set_attribute_count(attributes);
  return bytes(r);
}

// 0x0A announces field 1 as length-delimited and 0x05 promises five bytes, but only one follows,
// so parsing runs out of input.
std::string unparseable() { return std::string("\x0a\x05\x01", 3); }

}  // namespace tolvek_test::msg
