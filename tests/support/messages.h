// Serialized tolvek.v1 messages as the test servers send them: short
// builders for the answers scripts are made of. Every builder returns the
// message's wire bytes, ready for Script::send or Feed::push.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/tolvek.pb.h"

namespace tolvek_test::msg {

template <class M>
std::string bytes(const M& message) {
  return message.SerializeAsString();
}

// Subscribe items.
std::string handshake(uint64_t basis_t, uint64_t index_basis_t, const std::string& schema,
                      uint64_t heartbeat_interval_ms = 0);
std::string tx_report(uint64_t t, int64_t tx_instant, const std::string& datoms);
std::string index_basis(uint64_t index_basis_t);
std::string heartbeat(uint64_t basis_t);
// An item with no member set.
std::string empty_item();

std::string sync_response(uint64_t basis_t);
std::string transact_response(uint64_t basis_before, uint64_t basis_t, int64_t tx_instant,
                              const std::string& tempids, const std::string& tx_data = {});

// GetStorageInfo answers: one per backend member, and one without storage.
std::string storage_filesystem(const std::string& data_dir, uint64_t basis_t = 0);
std::string storage_postgres(const std::string& connection_string, uint64_t basis_t = 0);
std::string storage_memory(uint64_t basis_t = 0);
std::string storage_turso(const std::string& path, uint64_t basis_t = 0);
std::string storage_s3(const tolvek::v1::S3Storage& s3, uint64_t basis_t = 0);
// A StorageConnection with no backend member.
std::string storage_no_backend(uint64_t basis_t = 0);
// A response without the storage field.
std::string storage_absent(uint64_t basis_t = 0);

// Peer server answers.
std::string query_chunk(int32_t shape, const std::string& rows, bool last);
std::string datom_chunk(const std::string& datoms, bool last);
std::string pull_response(const std::string& result);
std::string db_stats(uint64_t basis_t, uint64_t datoms, uint64_t entities, uint64_t attributes);

// Bytes that no protobuf message parses from (a truncated length-delimited
// field).
std::string unparseable();

}  // namespace tolvek_test::msg
