#include "store/postgres/cancel_request.h"

#include <arpa/inet.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>

#include "runtime/async_runtime.h"
#include "runtime/async_sleep.h"
#include "store/postgres/handle.h"

namespace tolvek_store {
namespace {

using Endpoint = asio::generic::stream_protocol::endpoint;
using Socket = asio::generic::stream_protocol::socket;
using Packet = std::array<unsigned char, 16>;

// The fields that lead libpq's PGcancel (struct pg_cancel of libpq-int.h)
// in libpq 15, 16 and 17. The address is libpq's SockAddr, a struct of its
// own: its padding comes before the process id.
struct PgCancelLeadingFields {
  struct {
    sockaddr_storage addr;
    socklen_t size;
  } address;
  int backend_pid;
  int secret_key;
};

// The protocol's CancelRequest code: 1234 in the high half, 5678 in the low.
constexpr std::uint32_t kCancelRequestCode = 80877102;

bool known_layout() {
  const int major = PQlibVersion() / 10000;
  return major >= 15 && major <= 17;
}

void put_u32(unsigned char* at, std::uint32_t value) {
  const std::uint32_t big_endian = htonl(value);
  std::memcpy(at, &big_endian, sizeof big_endian);
}

// Connects, sends the request and waits for the server to close the
// connection, which is its only answer. Any failure ends it quietly: the
// request is best effort, and its caller has long gone.
asio::awaitable<void> exchange(Socket& socket, Endpoint server, Packet packet) {
  const auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
  auto [connect_error] = co_await socket.async_connect(server, as_tuple);
  if (connect_error) co_return;
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(packet), as_tuple);
  if (write_error) co_return;
  unsigned char byte = 0;
  for (;;) {
    auto [read_error, read] = co_await socket.async_read_some(asio::buffer(&byte, 1), as_tuple);
    if (read_error) co_return;  // the close (end of file), or a failure
  }
}

asio::awaitable<void> deliver(Endpoint server, Packet packet) {
  // The socket lives in this frame: whichever of the exchange and the time
  // limit ends first, the other has been cancelled and has ended when
  // with_timeout returns, and the socket is closed on the way out.
  auto ex = co_await asio::this_coro::executor;
  Socket socket(ex);
  try {
    co_await tolvek_runtime::with_timeout(exchange(socket, server, packet), PgCancelRequest::kTimeLimit);
  } catch (...) {
    // Cancelled from outside (a runtime going away): nothing is owed to anyone.
  }
}

}  // namespace

std::optional<PgCancelRequest> PgCancelRequest::of(PGconn* conn) {
  if (!known_layout()) return std::nullopt;
  PgCancelHandle cancel(PQgetCancel(conn));
  if (!cancel) return std::nullopt;
  PgCancelLeadingFields fields;
  std::memcpy(&fields, cancel.get(), sizeof fields);
  // The process id where libpq keeps it is the check that the key beside
  // it is read from the layout expected.
  if (fields.backend_pid == 0 || fields.backend_pid != PQbackendPID(conn)) return std::nullopt;
  if (fields.address.size == 0 || fields.address.size > sizeof fields.address.addr) return std::nullopt;
  PgCancelRequest request;
  request.address_ = fields.address.addr;
  request.address_size_ = fields.address.size;
  request.backend_pid_ = fields.backend_pid;
  request.secret_key_ = fields.secret_key;
  return request;
}

void PgCancelRequest::send() const {
  Packet packet{};
  put_u32(&packet[0], static_cast<std::uint32_t>(packet.size()));
  put_u32(&packet[4], kCancelRequestCode);
  put_u32(&packet[8], static_cast<std::uint32_t>(backend_pid_));
  put_u32(&packet[12], static_cast<std::uint32_t>(secret_key_));
  try {
    const Endpoint server(&address_, address_size_);
    // The handle is dropped: the task runs on, detached.
    (void)tolvek_runtime::AsyncRuntime::global().spawn(deliver(server, packet));
  } catch (...) {
    // No task for it: the statement runs to its end on a closed connection.
  }
}

}  // namespace tolvek_store
