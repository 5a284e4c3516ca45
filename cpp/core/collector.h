// Python's cyclic garbage collector paused for one conversion step. The graphs
// a reader or the writer builds hold many objects but no cycles to collect, so
// a full collection during the step only walks them; at 40,000 nodes that was
// a tenth of the conversion. The caller's setting comes back when the step
// ends, also when it raises; a pause inside a pause changes nothing.
#pragma once

#include "core/python.h"

namespace zk {

class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace zk
