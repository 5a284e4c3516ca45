/*
 * Warns once about a layout option that is not text equal to one of the reader's known values. The
 * warning lists the known values quoted, in the order given.
 */
#include "importing/layout_option.h"

#include <algorithm>

#include "core/say.h"

namespace zk::importing {
namespace {

bool is_known(const py::handle& value, const std::vector<std::string>& known) {
  // Bytes, None or any other non-str value never counts as known, so it always warns.
  if (!PyUnicode_Check(value.ptr())) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (text == nullptr) {  // a lone surrogate: no known value holds one
    PyErr_Clear();
    return false;
  }
  // By length too: "nchw\0x" is not "nchw".
  return std::find(known.begin(), known.end(), std::string(text, static_cast<size_t>(size))) != known.end();
}

}  // namespace

void warn_unknown_layout(const char* argument, const py::handle& value, const std::vector<std::string>& known,
                         const std::string& reading) {
  if (is_known(value, known)) return;
  std::string listed;
  // For example, known {"nchw", "nhwc"} is listed as 'nchw', 'nhwc'.
  for (const std::string& each : known) listed += (listed.empty() ? "'" : ", '") + each + "'";
  say(std::string("WARNING: ") + argument + " " + py::repr(value).cast<std::string>() + " is not one of " + listed +
      ": it is read as " + reading);
}

}  // namespace zk::importing
