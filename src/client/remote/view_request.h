// The DbViewSpec a remote read sends for a client view, and the index
// names of a Datoms request.
//
//   Current         database only, no view member
//   AsOf t          as_of = t           Since t          since = t
//   History         history = true
//   AsOfInstant ms  as_of_instant = ms  SinceInstant ms  since_instant = ms
//
// A chosen member is written even when its value is 0. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/records.h"
#include "protocol/pb.h"

namespace tolvek_client::remote {

tolvek_protocol::pb::DbViewSpec view_spec(std::string_view database, ClientView view);

// "eavt", "aevt", "avet", "vaet" for index numbers 0 to 3; the empty text
// for any other number (the peer server then refuses the request).
std::string_view index_name(uint8_t index);

}  // namespace tolvek_client::remote
