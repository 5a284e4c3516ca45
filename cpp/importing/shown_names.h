// Node names a reader makes for tensors whose stored name repeats or is
// missing, and how its lines say them: as the model shows the tensor.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/python.h"

namespace zk::importing {

class ShownNames {
 public:
  // `node` is the made name, `shown` what a line says instead.
  void add(const std::string& node, const std::string& shown);
  // A name the model gave (and the reader kept) that a line still says as `shown`
  // when it names the node alone: an error's text is not searched for it.
  void show(const std::string& node, const std::string& shown);
  // How lines say the node `node`: as shown when a made name, else as it is.
  const std::string& of(const std::string& node) const;
  // The error's text arguments, message and notes with every made name said as shown.
  void say_in(py::error_already_set& error) const;

 private:
  py::object said(const py::handle& value) const;

  // Longest made name first once `ordered_`.
  mutable std::vector<std::pair<std::string, std::string>> names_;
  mutable bool ordered_ = true;
  std::unordered_map<std::string, std::string> shown_;
};

}  // namespace zk::importing
