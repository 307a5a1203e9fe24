// The warning events of the segment cache: target "tolvek_store::segment_cache",
// level warning, fields `error` (the I/O error's text) and, when the
// warning concerns one blob, `segment_id` (the id's text), in that order.
//
// Stateless; any thread.
#pragma once

#include <string_view>

#include "runtime/event_sink.h"
#include "store/blob_id.h"
#include "store/io_error.h"

namespace tolvek_store {

void warn_segment_cache(tolvek_runtime::EventSink& sink, std::string_view message, const IoError& error,
                        const BlobId* segment_id = nullptr);

}  // namespace tolvek_store
