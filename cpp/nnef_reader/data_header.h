// The header of a variable's data file, read before the parser reads its data.
#pragma once

#include "core/python.h"

namespace zk::nnef_reader {

// ValueError when the header's shape and item size need more data than the
// file `stream` (opened binary, at its start, seekable) holds after its
// header (and its data length says so): the parser would allocate that much
// before reading; and when the file is shorter than a header, which the parser
// would refuse in its library's words. A header the parser refuses for another
// reason is left to it. The stream is left at its start.
void require_data_of_header(const py::object& stream);

}  // namespace zk::nnef_reader
