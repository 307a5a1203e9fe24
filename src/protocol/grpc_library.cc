/*
 * Runs grpc_init exactly once through std::call_once, even with concurrent callers.
 */
#include "protocol/grpc_library.h"

#include <mutex>

#include <grpc/grpc.h>

namespace tolvek_protocol {

void keep_grpc_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { grpc_init(); });
}

}  // namespace tolvek_protocol
