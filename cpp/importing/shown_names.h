// Node names a reader makes for tensors whose stored name repeats or is
// missing, and how its lines say them: as the model shows the tensor.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/python.h"

namespace zk::importing {

class ShownNames {
 public:
  // `node` is the made name, `shown` what a line says instead.
  void add(const std::string& node, const std::string& shown);
  // The error's text arguments, message and notes with every made name said as shown.
  void say_in(py::error_already_set& error) const;

 private:
  py::object said(const py::handle& value) const;

  std::vector<std::pair<std::string, std::string>> names_;
};

}  // namespace zk::importing
