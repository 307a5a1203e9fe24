// The query engine's public surface: everything the layers above (the
// wire codec, the client peers, the Python bridge) use of it, in one
// include.
//
//   Edn                       the EDN value, its total order and printer
//   QueryError                the engine's one error type
//   FindSpec, InSpec, Query   the parsed query; ast::parse_query builds it
//   QInput, ExecOptions, run  evaluate a parsed query over database values
//   ExternalFunctionHook      functions beyond the built-ins, for a run
//   pull::pull_with           pull one entity by a pull pattern
//   boundary::edn_to_value,   convert between EDN and stored values
//   boundary::value_to_edn
//   exec::coerce_for_type     widen a long to an attribute's value type
//
// This header declares nothing itself; each name lives in the header that
// owns it. Ownership and thread-safety are those of the individual
// headers: parsed queries and EDN values are immutable and shareable, a run
// borrows its databases and runs on the caller's thread.
#pragma once

#include "query/coerce.h"
#include "query/edn_names.h"
#include "query/error.h"
#include "query/function_hook.h"
#include "query/input.h"
#include "query/parse/ast.h"
#include "query/parse/parse.h"
#include "query/pull/pull.h"
#include "query/run.h"
