#include "core/say.h"

namespace zk {

void say(const std::string& line) { py::print(line); }

}  // namespace zk
