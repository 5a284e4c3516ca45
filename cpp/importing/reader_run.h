// What every reader's run holds while it builds the import graph: the collector
// at rest (the graph holds many objects but no cycles) and numpy's
// floating-point warnings off (a folded overflow is inf, as the runtime computes).
#pragma once

#include "core/array.h"
#include "core/collector.h"

namespace zk::importing {

struct ReaderRun {
  CollectorPause pause;
  QuietNumpy quiet;
};

}  // namespace zk::importing
