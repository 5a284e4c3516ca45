// The checks of ZorvaneExporter's arguments: TypeError naming the argument and what it takes.
#pragma once

#include <cstddef>

#include "core/python.h"

namespace zk {

// At construction: name and normalization are text (str, or bytes written as
// they are); labels, when given, an iterable that is no text; input_names a
// list of text and output_names, joined as str into the "outputs" resource, a
// list of str. Text is UTF-8, as the file's strings are (ValueError
// otherwise). The labels' entries are checked as they are written: an
// iterator gives them once.
void check_exporter_options(const py::handle& name, const py::handle& labels, const py::handle& input_names,
                            const py::handle& output_names, const py::handle& normalization);
// At construction: mem_map and opt_map are bools; save_map None, a path or a
// binary file object open for writing (a path into an existing folder, in a
// format matplotlib draws), given with mem_map only;
// save_layers a list of str, as copy layers add to it; copy_layers a list of
// pairs of str; svm the path of a folder holding kld.json; ext_constants a dict
// of str to numpy arrays of numbers.
void check_exporter_switches(const py::handle& mem_map, const py::handle& opt_map, const py::handle& save_map,
                             const py::handle& save_layers, const py::handle& copy_layers, const py::handle& svm,
                             const py::handle& ext_constants);
// Label `position` as `run` writes it.
void check_label(const py::handle& label, size_t position);
// When `run` has the graph optimized: the exporter's input_names and
// output_names, when given, hold one name for each model input and output,
// and no name for two nodes (ValueError naming the argument otherwise).
void check_alternative_names(const py::handle& exporter, const py::handle& graph);
// When `run` starts: the graph has the members it reads. An exporter made with
// None serves callers of its layer writers alone.
void check_export_graph(const py::handle& graph);

}  // namespace zk
