/*
 * Turns a failure of the unpickler on a weight pickle into one message: the error's text behind
 * the place the scan reached, with undecodable text and a refused BUILD state said in the reader's
 * own words.
 */
#include "mmdnn_reader/pickle_failure.h"

namespace zk::mmdnn_reader {
namespace {

std::string after_place(const std::string& where, const std::string& what) {
  return where.empty() ? what : where + ": " + what;
}

// How BUILD fails on an object without __setstate__ (a list, a dict, a
// number): only numpy's arrays and element types take a state here.
bool refused_state(py::error_already_set& error) {
  // Allocated once and never freed, so no Python object is released at interpreter exit.
  static const auto* unpickling_error = new py::object(import("pickle").attr("UnpicklingError"));
  return error.matches(*unpickling_error) || error.matches(PyExc_AttributeError) || error.matches(PyExc_TypeError);
}

}  // namespace

std::string failure_text(py::error_already_set& error) {
  const std::string message = py::str(error.value()).cast<std::string>();
  // A ValueError's message is kept as it is; other errors gain their type, as in "KeyError: ...".
  if (error.matches(PyExc_ValueError)) return message;
  return type_name(error.value()) + ": " + message;
}

std::string unpickling_failure(py::error_already_set& error, const std::optional<ReachedOpcode>& failed) {
  const std::string failure = failure_text(error);
  if (!failed) return failure;
  const std::string opcode = failed->name + " at byte " + std::to_string(failed->at);
  if (error.matches(PyExc_UnicodeDecodeError) && failed->text.form != TextForm::kNone) {
    return after_place(failed->place, opcode + " holds text that " + undecodable(error.value(), failed->text.offset));
  }
  if (failed->name == "BUILD" && refused_state(error)) {
    return after_place(failed->place, opcode + " gives a state to an object that takes none (only numpy's arrays and "
                                          "element types are rebuilt from one)");
  }
  // With no place, the opcode and its byte stand in front of the failure.
  return after_place(failed->place.empty() ? opcode : failed->place, failure);
}

}  // namespace zk::mmdnn_reader
