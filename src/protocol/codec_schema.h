// The protection section of a schema payload, read in place by the schema
// decoder (see protocol/codec.h for the public decoders).
//
// Ownership: reads from the caller's reader into the caller's schema.
// Thread-safety: as the reader's, one thread.
#pragma once

#include "core/result.h"
#include "core/schema.h"
#include "protocol/codec_error.h"
#include "protocol/codec_reader.h"

namespace tolvek_protocol {

// Protection classes, then protection timelines, into `schema`.
tolvek_core::Result<void, CodecError> decode_protection(Reader& reader, tolvek_core::Schema& schema);

}  // namespace tolvek_protocol
