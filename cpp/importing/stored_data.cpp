/*
 * Serves tensors as numpy views into the file's bytes. Each view is checked to lie inside the
 * file, and the bytes of all views together are tallied against stored_data_bound. The tally
 * belongs to one StoredData and only grows.
 */
#include "importing/stored_data.h"

#include "core/array.h"
#include "core/errors.h"

namespace zk::importing {

py::array StoredData::view(const void* data, size_t count, const py::dtype& dtype,
                           const std::function<std::string()>& owner) {
  const char* begin = PyBytes_AS_STRING(file_.ptr());
  const auto size = static_cast<size_t>(PyBytes_GET_SIZE(file_.ptr()));
  const size_t offset = static_cast<size_t>(static_cast<const char*>(data) - begin);
  const size_t bytes = count * static_cast<size_t>(dtype.itemsize());
  const size_t bound = stored_data_bound(size);
  // Testing bytes against size - offset avoids computing offset + bytes, which could overflow.
  if (offset > size || bytes > size - offset) raise_value_error("Tensor " + owner() + " has data outside its file");
  // Counted per view, so a buffer referred to three times adds its bytes three times.
  referenced_ += bytes;
  if (referenced_ > bound) {
    raise_value_error("Tensor " + owner() + " brings the stored data that the model's tensors refer to past " +
                      std::to_string(bound) + " bytes, " + std::to_string(kStoredDataTimesFileSize) + " times the file's " +
                      std::to_string(size) + ": the file shares its buffers too often to convert");
  }
  // frombuffer over the bytes object shares the file's memory, giving a read-only array rather
  // than a copy.
  return numpy().attr("frombuffer")(file_, dtype, py::int_(count), py::int_(offset));
}

}  // namespace zk::importing
