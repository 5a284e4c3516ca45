// TRANSPOSE: one "transpose" node permuting its input by a constant permutation.
#include "core/array.h"
#include "core/errors.h"
#include "tflite_reader/handlers/shaping_steps.h"

namespace zk::tflite_reader {
namespace {

// Lowers TRANSPOSE. The permutation must already be a known constant on its node, and the output
// shape is the input's dimensions taken in permutation order, each entry normalized so a negative
// one counts from the end: input [2, 3, 4] with perm [2, 0, 1] gives [4, 2, 3].
void import_transpose(const Frame& frame) {
  const shaping::Operand input = shaping::operand(frame, 0);
  const std::string perm_name = frame.input_name(1);
  const Record perm_node = frame.graph().node(perm_name);
  // The permutation is read from the node that carries input 1, so that node must hold a value.
  if (!perm_node.has("np_tensor")) {
    raise_value_error("Unable to retrieve perm values from                 node " + perm_name + ".");
  }
  const Shape perms = known_ints(perm_node);
  Shape shape;
  for (const int64_t p : perms) shape.push_back(input.shape[shaping::normalized_axis(p, input.shape.size())]);

  const Record node = frame.emit(shaping::transpose_record(input.name, perms, frame.datatype(), shape), {input.name});
  // A known input is folded with the same permutation as the node.
  if (input.known()) node.set("np_tensor", transpose(input.value(), perms));
}

}  // namespace

void bind_transpose_handlers(ImporterClass& cls, HandlerNames& names) {
  def_frame_handler(cls, names, "import_TRANSPOSE", import_transpose);
}

}  // namespace zk::tflite_reader
