// The tolvek.v1 messages and service stubs generated from tolvek.proto,
// under the short name tolvek_protocol::pb, and the paths of the nine
// methods the clients call.
//
// Generated messages are plain values: one thread at a time per message.
#pragma once

#include <string_view>

#include "protocol/tolvek.grpc.pb.h"
#include "protocol/tolvek.pb.h"

namespace tolvek_protocol {

namespace pb = ::tolvek::v1;

// Method paths, as the server sees them.
namespace path {
inline constexpr std::string_view kGetStorageInfo = "/tolvek.v1.Catalog/GetStorageInfo";
inline constexpr std::string_view kSubscribe = "/tolvek.v1.Transactor/Subscribe";
inline constexpr std::string_view kSync = "/tolvek.v1.Transactor/Sync";
inline constexpr std::string_view kTransact = "/tolvek.v1.Transactor/Transact";
inline constexpr std::string_view kPeerTransact = "/tolvek.v1.PeerServer/Transact";
inline constexpr std::string_view kPull = "/tolvek.v1.PeerServer/Pull";
inline constexpr std::string_view kQuery = "/tolvek.v1.PeerServer/Query";
inline constexpr std::string_view kDbStats = "/tolvek.v1.PeerServer/DbStats";
inline constexpr std::string_view kDatoms = "/tolvek.v1.PeerServer/Datoms";
}  // namespace path

// Version of the codec payloads this client understands, sent in every
// Subscribe and Transact request.
inline constexpr std::uint32_t kWireVersion = 3;

}  // namespace tolvek_protocol
