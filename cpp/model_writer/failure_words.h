// Failures of an export said in the model's words where the library's own are
// a bare name or a type: the node behind a layer the file lacks, an element
// type or data the file cannot hold, a layer without values. The error keeps
// its class and arguments; its message names the node and says why.
#pragma once

#include <string>

#include "core/graph.h"
#include "core/handlers.h"
#include "core/python.h"

namespace zk {

struct ExportScene {
  const py::object& exporter;
  const HandlerNames& names;
  const Graph& graph;
};

// Raises `error` again in the model's words where it is one of those failures;
// otherwise leaves it. `writing` is the node whose layer was being written
// ("" outside the walk).
void say_in_model_words(py::error_already_set& error, const ExportScene& scene, const std::string& writing);

// Runs `call`; a failure leaving it is said in the model's words.
template <class Call>
decltype(auto) in_model_words(Call&& call, const ExportScene& scene, const std::string& writing = "") {
  try {
    return call();
  } catch (py::error_already_set& error) {
    say_in_model_words(error, scene, writing);
    throw;
  }
}

}  // namespace zk
