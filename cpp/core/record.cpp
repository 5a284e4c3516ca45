#include "core/record.h"

#include "core/errors.h"

namespace zk {

py::object Record::operator[](const char* key) const {
  // The dict lookup returns a borrowed reference or null for a missing key, hence the borrow
  // below.
  PyObject* value = PyDict_GetItemString(dict_.ptr(), key);
  if (value == nullptr) raise_key_error(std::string(key));
  return py::reinterpret_borrow<py::object>(value);
}

void Record::raise_wrong_type(const char* key, const py::handle& value) {
  raise_type_error(std::string("Record key '") + key + "' holds a value of the wrong type: " +
                   py::repr(py::type::handle_of(value)).cast<std::string>());
}

void Record::erase(const char* key) const {
  // Checking first makes erasing an absent key do nothing.
  if (has(key)) PyDict_DelItemString(dict_.ptr(), key);
}

}  // namespace zk
