#include "peer/server.h"

#include <vector>

#include "protocol/codec.h"

namespace tolvek_peer::server {

namespace {

tolvek_core::Result<tolvek_edn::Edn, std::string> decode_rows(const std::string& rows) {
  auto decoded = tolvek_protocol::decode_edn(
      tolvek_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(rows.data()), rows.size()));
  if (!decoded.ok()) return tolvek_core::Err{decoded.error().display()};
  return std::move(decoded).value();
}

}  // namespace

tolvek_core::Result<tolvek_edn::Edn, std::string> assemble_query_result(
    std::span<const tolvek_protocol::pb::QueryResultChunk> chunks) {
  if (chunks.empty()) return tolvek_edn::Edn::Vector({});
  int shape = chunks.front().shape();
  if (shape == kShapeTuple || shape == kShapeScalar) return decode_rows(chunks.front().rows());

  std::vector<tolvek_edn::Edn> rows;
  for (const auto& chunk : chunks) {
    TOLVEK_TRY(tolvek_edn::Edn part, decode_rows(chunk.rows()));
    if (!part.is(tolvek_edn::Edn::Kind::Vector)) {
      // A cut print: a reply may name one long text many times.
      return tolvek_core::Err{"bad result chunk " + part.display_cut()};
    }
    // Elements share their nodes by reference count: this copy moves no data.
    auto items = part.items();
    rows.insert(rows.end(), items.begin(), items.end());
  }
  return tolvek_edn::Edn::Vector(std::move(rows));
}

}  // namespace tolvek_peer::server
