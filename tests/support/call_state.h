// Internal: the state one call shares between its gRPC reactor (callbacks on
// gRPC's threads) and its handler thread. Every field is guarded by `mu`.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>

namespace tolvek_test {

class CallState {
 public:
  std::mutex mu;
  std::condition_variable cv;

  std::string method;
  std::string request;
  std::vector<std::string> authorization;
  std::vector<std::string> accept_encoding;

  grpc::GenericCallbackServerContext* context = nullptr;  // valid until finished

  grpc::ServerGenericBidiReactor* reactor = nullptr;  // valid until finished
  grpc::ByteBuffer in;
  grpc::ByteBuffer out;
  // A batch being written back to back (Call::write_all): each write's
  // completion starts the next one on gRPC's thread; `write_pending` stays
  // set until the last one completes or one fails.
  std::shared_ptr<const std::vector<std::string>> batch;
  std::size_t batch_next = 0;
  bool read_done = false;
  bool read_ok = false;
  bool write_pending = false;
  bool headers_pending = false;
  bool write_failed = false;
  bool cancelled = false;
  bool finished = false;
};

}  // namespace tolvek_test
