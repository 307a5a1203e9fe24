// Storage's I/O errors are the environment's (runtime/io_error.h): the file
// system storage runs on reports them, and StoreError::Io carries them.
#pragma once

#include "runtime/io_error.h"

namespace tolvek_store {

using tolvek_runtime::IoError;
using tolvek_runtime::IoErrorKind;

}  // namespace tolvek_store
