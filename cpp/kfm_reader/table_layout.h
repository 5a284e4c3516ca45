// What the FlatBuffers verifier leaves unchecked in a table's layout.
#pragma once

#include "kfm_generated.h"

namespace kfm {

// Whether every table of a verified model has a vtable that holds its own
// two-entry header and fields that lie inside their table, as every builder
// writes them. The verifier takes a vtable of 0 or 2 bytes (one that reads as
// "no fields") and fields past their table's end, so a buffer cut or shifted
// early (20 bytes taken out after its identifier) can pass it as an empty model.
bool tables_laid_out(const zorvane::kfmx::Model& model);

}  // namespace kfm
