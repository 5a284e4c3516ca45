#include "importing/padding.h"

#include "core/array.h"

namespace zk::importing {
namespace {

bool all_equal(const py::handle& value, const py::handle& other) {
  return np_call("all", np_call("equal", value, other)).cast<bool>();
}

}  // namespace

bool pads_with_zero(const Record& pad) {
  if (!pad.has("value") || pad["value"].is_none()) return true;
  if (all_equal(pad["value"], py::int_(0))) return true;
  return pad.has("zero_point") && py::len(pad["zero_point"]) > 0 && all_equal(pad["value"], pad["zero_point"]);
}

}  // namespace zk::importing
