// tolvek_peer::server: what the client side needs to read a peer server's
// answers.
//
// assemble_query_result joins the result chunks of one query, gathered in
// arrival order, into the query's single EDN result:
// - no chunk: an empty vector;
// - a first chunk of shape 3 (tuple) or 4 (scalar): that chunk's rows,
//   decoded, whatever they are; later chunks are not looked at;
// - any other first shape: the elements of every chunk's rows vector,
//   concatenated in order (neither sorted nor deduplicated).
// Failures are answered as text: a CodecError's text, or "bad result chunk
// {}" with the EDN text of rows that are not a vector (cut to a few hundred
// bytes, see Edn::display_cut). Nothing gathered before a failure survives
// it. Each chunk is decoded once.
//
// Pure; any thread.
#pragma once

#include <span>
#include <string>

#include "core/result.h"
#include "edn/edn.h"
#include "protocol/pb.h"

namespace tolvek_peer::server {

// The shape numbers of a QueryResultChunk (any other number is a relation).
inline constexpr int kShapeRelation = 1;
inline constexpr int kShapeCollection = 2;
inline constexpr int kShapeTuple = 3;
inline constexpr int kShapeScalar = 4;

tolvek_core::Result<tolvek_edn::Edn, std::string> assemble_query_result(
    std::span<const tolvek_protocol::pb::QueryResultChunk> chunks);

}  // namespace tolvek_peer::server
