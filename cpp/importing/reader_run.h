// What every reader's run holds while it builds the import graph: the collector
// at rest (the graph holds many objects but no cycles) and numpy's
// floating-point warnings off (a folded overflow is inf, as the runtime computes);
// a refusal naming nodes the reader made for its own steps says the model's.
#pragma once

#include "core/array.h"
#include "core/collector.h"
#include "importing/made_names.h"

namespace zk::importing {

struct ReaderRun {
  CollectorPause pause;
  QuietNumpy quiet;
};

// The reader `self`'s run, `run()`, with its graph `nxgraph`.
template <class Run>
auto run_reader(const py::object& self, const Run& run) {
  const ReaderRun running;
  try {
    return run();
  } catch (py::error_already_set& error) {
    say_made_names_in_refusal(error, py::getattr(self, "nxgraph", py::none()));
    throw;
  }
}

}  // namespace zk::importing
