/*
 * Builds one warning event from a message and an I/O error and hands it to the sink before
 * returning. Nothing is kept between calls.
 */
#include "store/segment_cache/warning.h"

#include <string>

namespace tolvek_store {
namespace {

constexpr std::string_view kSegmentCacheTarget = "tolvek_store::segment_cache";

}  // namespace

void warn_segment_cache(tolvek_runtime::EventSink& sink, std::string_view message, const IoError& error,
                        const BlobId* segment_id) {
  using tolvek_runtime::EventField;
  tolvek_runtime::Event event;
  event.target = std::string(kSegmentCacheTarget);
  event.level = tolvek_runtime::EventLevel::Warning;
  event.message = std::string(message);
  event.fields.push_back(EventField{"error", error.message()});
  // A null id leaves the field out altogether, rather than sending an empty one.
  if (segment_id != nullptr) event.fields.push_back(EventField{"segment_id", segment_id->hex()});
  sink.emit(event);
}

}  // namespace tolvek_store
