// Keyring: the interface through which keys are obtained. It is an optional
// part of a connection's configuration; nothing in this system implements it.
//
// The operations block until the key is found or refused and take a
// cancellation token: an implementation that waits (on a file, a network key
// service) must give up promptly once the token is cancelled, returning any
// KeyError (the caller discards the result of a cancelled call). Two further
// operations of the interface are called by nothing in this system and are
// left to implementations.
//
// Ownership: shared by reference count (SharedKeyring) between a connection
// and everything that resolves keys for it.
// Thread safety: implementations must allow concurrent calls from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/result.h"
#include "crypt/crypt_error.h"
#include "crypt/key_id.h"
#include "crypt/secret_key.h"
#include "runtime/cancel.h"

namespace tolvek_crypt {

class Keyring {
 public:
  virtual ~Keyring() = default;

  // The 32-byte key of `key` at `epoch`, or a KeyError.
  virtual tolvek_core::Result<SecretKey, KeyError> key_at(
      const KeyId& key, std::uint32_t epoch, const tolvek_runtime::CancelToken& cancel) const = 0;

  // The key unwrapped from `wrapped` with the key-encryption key `kek` at
  // `epoch`, or a KeyError. Only the key manifest reader calls it.
  virtual tolvek_core::Result<SecretKey, KeyError> unwrap_key(
      const KeyId& kek, std::uint32_t epoch, std::span<const std::uint8_t> wrapped,
      const tolvek_runtime::CancelToken& cancel) const = 0;
};

using SharedKeyring = std::shared_ptr<const Keyring>;

}  // namespace tolvek_crypt
