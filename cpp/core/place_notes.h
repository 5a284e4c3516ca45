// The place a failure arose: a note naming the node, operator, layer, tensor or
// file being read, added once where a reader or the writer dispatches.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/python.h"

namespace zk {

// Where a failure arose: the note's text (none when empty), the names a message
// that already names the place would hold, and which errors the caller
// explains better (none when empty).
struct Place {
  std::string note;
  std::vector<std::string> names;
  std::function<bool(const py::handle& error)> left_to_caller;
};

// Adds `place.note` to the error once: not when a dispatch nearer to the failure
// already placed it, nor when its message or notes already name one of `place.names`.
void note_place(py::error_already_set& error, const Place& place);

// As note_place, but where the error's one argument is its message (a
// ValueError, TypeError, IndexError, ...) the place joins that message, "MESSAGE
// (at PLACE)", so that a caller printing the error reads it; others gain the note.
void say_place(py::error_already_set& error, const Place& place);

// Runs `call`; a failure leaving it is handed to `mark` with the place of
// `where()` (built only on failure).
template <class Call, class Where, class Mark>
decltype(auto) marked_on_failure(Call&& call, Where&& where, Mark mark) {
  try {
    return call();
  } catch (py::error_already_set& error) {
    mark(error, where());
    throw;
  } catch (const std::exception& failure) {
    py::error_already_set error = as_python_error(failure);
    mark(error, where());
    throw error;
  }
}

// Runs `call`; a failure leaving it gains the note of `where()`.
template <class Call, class Where>
decltype(auto) placed(Call&& call, Where&& where) {
  return marked_on_failure(std::forward<Call>(call), std::forward<Where>(where), note_place);
}

// Runs `call`; a failure leaving it says the place of `where()` as say_place does.
template <class Call, class Where>
decltype(auto) placed_in_message(Call&& call, Where&& where) {
  return marked_on_failure(std::forward<Call>(call), std::forward<Where>(where), say_place);
}

}  // namespace zk
