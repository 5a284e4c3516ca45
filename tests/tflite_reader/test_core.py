import numpy as np
import pytest

from tflite_models import float_bytes, int32_bytes, model, model_path, operator, tensor
from zorvane_kfm import tflite_reader
from zorvane_kfm.tflite_reader import TFLiteImporter

NOT_SUPPORTED = "Operation %s not supported"


def lines(capsys):
    return capsys.readouterr().out.splitlines()


def chain_model():
    """X, W, B -> CONV_2D -> A -> RELU -> C, plus a tensor nothing touches."""
    return model(
        ["CONV_2D", "RELU"],
        [
            tensor("X", [1, 4, 4, 2]),
            tensor("W", [3, 1, 1, 2], buffer=1),
            tensor("B", [3], buffer=2),
            tensor("A", [1, 4, 4, 3]),
            tensor("C", [1, 4, 4, 3]),
            tensor("loose", [2], "INT32", buffer=3),
        ],
        [0],
        [4],
        [operator(0, [0, 1, 2], [3]), operator(1, [3], [4])],
        buffers=[float_bytes(*range(6)), float_bytes(1, 2, 3), int32_bytes(7, 8)],
    )


def unsupported_model(*ops, outputs=None):
    """x -> op0 -> t0 -> op1 -> t1 ...; the last tensor is the output."""
    tensors = [tensor("x", [1, 4])] + [tensor(f"t{i}", [1, 4]) for i in range(len(ops))]
    operators = [operator(i, [i], [i + 1]) for i in range(len(ops))]
    return model(list(ops), tensors, [0], outputs if outputs is not None else [len(ops)], operators)


class TestModuleTables:
    def test_type_map_has_the_eleven_numpy_types(self):
        names = ["float32", "float16", "int32", "uint8", "int64", "object", "bool", "int16", "complex64", "int8", "float64"]
        assert tflite_reader.tflite_type_map == {code: np.dtype(name) for code, name in enumerate(names)}

    def test_activation_map(self):
        assert tflite_reader.activation_map == {0: "linear", 1: "relu", 3: "relu6", 4: "tanh"}


class TestConstruction:
    def test_path_bytes_and_buffers_read_the_same_model(self, tmp_path, capsys):
        data = unsupported_model("TILE", outputs=[0])
        path = tmp_path / "tile.tflite"
        path.write_bytes(data)
        results = []
        for source in (str(path), data, bytearray(data), memoryview(data)):
            graph, inputs, outputs = TFLiteImporter(source).run()
            results.append((dict(graph.nodes(data=True)), list(graph.edges), inputs, outputs, lines(capsys)))
        assert all(result == results[0] for result in results)
        assert results[0][2:] == (
            ["x"],
            ["x"],
            [NOT_SUPPORTED % "TILE", "Imported model has 1 nodes", "Cleaned model has 1 nodes"],
        )

    def test_missing_file_raises_the_file_systems_error(self, tmp_path):
        with pytest.raises(FileNotFoundError):
            TFLiteImporter(str(tmp_path / "missing.tflite"))

    def test_other_argument_types_are_refused(self):
        with pytest.raises(TypeError, match="file path"):
            TFLiteImporter(12)

    def test_defaults_and_attributes(self):
        importer = TFLiteImporter(chain_model())
        assert (importer.input_format, importer.batch) == ("none", 1)
        assert importer.trim_input_names == [] and importer.trim_output_names == []
        assert importer.opcode_dict == {0: "CONV_2D", 1: "RELU"}
        assert importer.op_not_supported_message == NOT_SUPPORTED
        assert importer.calc_not_implemented_message == "Calculation not implemented for %s"
        assert importer.calc_warning_message == (
            "WARNING: Calculations are unable to provide" + " " * 17 + "output shape, using tensor shape, which may"
            + " " * 17 + "be incorrect in specific cases."
        )
        assert importer.fuse_act_warning_message == (
            "WARNING: Fused Activation Code %d not supported" + " " * 17 + "defaulting to no activation."
        )
        importer = TFLiteImporter(chain_model(), input_format="nchw", batch=7)
        assert (importer.input_format, importer.batch) == ("nchw", 7)

    @pytest.mark.parametrize("names", [None, [], [[], []]])
    def test_no_subgraph_names_trims_nothing(self, names):
        importer = TFLiteImporter(chain_model(), subgraph_names=names)
        assert importer.trim_input_names == [] and importer.trim_output_names == []

    def test_subgraph_names_are_the_callers_lists(self):
        wanted_inputs, wanted_outputs = ["A"], ["C"]
        importer = TFLiteImporter(chain_model(), subgraph_names=[wanted_inputs, wanted_outputs])
        assert importer.trim_input_names is wanted_inputs and importer.trim_output_names is wanted_outputs

    def test_two_subgraphs_warn_once_and_read_the_first(self, capsys):
        data = model(["RELU"], [tensor("x", [1]), tensor("y", [1])], [0], [1], [operator(0, [0], [1])], subgraphs=2)
        importer = TFLiteImporter(data)
        warning = "WARNING: The TFLite Importer does not support" + " " * 17 + "multiple subgraphs, the first subgraph will be imported"
        assert lines(capsys) == [warning]
        assert importer.opcode_dict == {0: "RELU"}

    def test_gen_enum_dict_is_static_and_later_names_win(self):
        class Source:
            A = 1
            B = 1
            _hidden = 2

        table = {5: "kept"}
        TFLiteImporter.gen_enum_dict(Source, table)
        assert table == {5: "kept", 1: "B"}


class TestOperatorCodes:
    @pytest.mark.parametrize(
        "code, name",
        [
            ((3, 3), "CONV_2D"),  # both fields agree
            ((21, 0), "RELU6"),  # an older file: builtin_code absent
            ((127, 150), "GELU"),  # a newer code: the deprecated field holds the placeholder
            ((0, 126), "BATCH_MATMUL"),
            ("ADD", "ADD"),
        ],
    )
    def test_code_is_the_larger_of_both_fields(self, code, name):
        data = model([code], [tensor("x", [1]), tensor("y", [1])], [0], [1], [operator(0, [0], [1])])
        assert TFLiteImporter(data).opcode_dict == {0: name}

    def test_repeated_code_gets_two_entries(self):
        data = model(["ADD", "CONV_2D", "ADD"], [tensor("x", [1])], [0], [0], [])
        assert TFLiteImporter(data).opcode_dict == {0: "ADD", 1: "CONV_2D", 2: "ADD"}

    def test_unknown_code_is_a_key_error(self):
        data = model([(0, 4000)], [tensor("x", [1])], [0], [0], [])
        with pytest.raises(KeyError) as error:
            TFLiteImporter(data)
        assert error.value.args == (4000,)


class TestTensorGraph:
    def test_chain(self):
        importer = TFLiteImporter(chain_model())
        importer.generate_import_graph()
        graph = importer.import_nxgraph
        assert list(graph.nodes) == ["X", "W", "B", "A", "C", "loose"]
        assert list(graph.edges(data="op")) == [("X", "A", "CONV_2D"), ("W", "A", "CONV_2D"), ("B", "A", "CONV_2D"), ("A", "C", "RELU")]
        assert (importer.input_names, importer.output_names) == (["X"], ["C"])

    @pytest.mark.parametrize(
        "names, nodes, inputs, outputs",
        [
            ([[], ["A"]], ["X", "W", "B", "A"], ["X"], ["A"]),
            ([["A"], ["C"]], ["A", "C"], ["A"], ["C"]),
            ([[], ["C"]], ["X", "W", "B", "A", "C"], ["X"], ["C"]),
            ([["W"], []], ["X", "W", "B", "A", "C", "loose"], ["W"], ["C"]),
            # a requested input that no requested output needs: input side untrimmed
            ([["loose"], ["C"]], ["X", "W", "B", "A", "C"], ["X"], ["C"]),
            # an unknown name leaves that whole side untrimmed
            ([[], ["C", "nope"]], ["X", "W", "B", "A", "C", "loose"], ["X"], ["C"]),
        ],
    )
    def test_trimming(self, names, nodes, inputs, outputs):
        importer = TFLiteImporter(chain_model(), subgraph_names=names)
        importer.generate_import_graph()
        assert list(importer.import_nxgraph.nodes) == nodes
        assert (importer.input_names, importer.output_names) == (inputs, outputs)
        assert importer.output_names is not importer.trim_output_names

    def test_missing_names_warn(self, capsys):
        importer = TFLiteImporter(chain_model(), subgraph_names=[["nope"], ["nada"]])
        importer.generate_import_graph()
        assert lines(capsys) == [
            "WARNING: Provided output names do not exist in the graph, unable to trim outputs.",
            "Requested output names not in the graph: 'nada'",
            "WARNING: Provided input names do not exist in the graph, unable to trim inputs.",
            "Requested input names not in the graph: 'nope'",
        ]

    def test_edges_of_two_outputs_and_a_repeated_input(self):
        data = model(
            ["SPLIT", "MUL"],
            [tensor(n, [2]) for n in ("a", "b", "c", "o1", "o2", "sq")],
            [0],
            [4, 5],
            [operator(0, [0, 1, 2], [3, 4]), operator(1, [3, 3], [5])],
        )
        importer = TFLiteImporter(data)
        importer.generate_import_graph()
        assert len(importer.import_nxgraph.edges) == 7
        assert importer.import_nxgraph.edges["o1", "sq"]["op"] == "MUL"

    def test_tensors_listed_many_times_are_linked_once(self):
        """20000 listings of one input and one output make one edge, at once."""
        data = model(["CUSTOM"], [tensor("x", [1]), tensor("y", [1])], [0], [1], [operator(0, [0] * 20000, [1] * 20000)])
        importer = TFLiteImporter(data)
        importer.generate_import_graph()
        assert list(importer.import_nxgraph.edges(data="op")) == [("x", "y", "CUSTOM")]

    def test_operators_that_link_too_many_tensor_pairs_are_refused(self):
        """4097 inputs times 4097 outputs pass 2 ** 24 edges."""
        count = 4097
        data = model(["CUSTOM"], [tensor(f"t{i}", [1]) for i in range(2 * count)], [0], [count],
                     [operator(0, list(range(count)), list(range(count, 2 * count)))])
        importer = TFLiteImporter(data)
        with pytest.raises(ValueError, match="link more than 16777216 pairs"):
            importer.generate_import_graph()

    def test_omitted_optional_input_gets_no_edge(self):
        data = model(
            ["TRANSPOSE_CONV"],
            [tensor("shape", [4], "INT32"), tensor("w", [1, 1, 1, 1]), tensor("x", [1, 1, 1, 1]), tensor("y", [1, 1, 1, 1])],
            [2],
            [3],
            [operator(0, [0, 1, 2, -1], [3])],
        )
        importer = TFLiteImporter(data)
        importer.generate_import_graph()
        assert sorted(importer.import_nxgraph.in_edges("y")) == [("shape", "y"), ("w", "y"), ("x", "y")]


class TestInputsAndConstants:
    def quantized_model(self, scale=(0.5,), zero_point=(3,), axis=0):
        quantization = {"quantized_dimension": axis}
        if scale is not None:
            quantization["scale"] = list(scale)
        if zero_point is not None:
            quantization["zero_point"] = list(zero_point)
        return model(
            [],
            [
                tensor("in", [1, 2, 2, 8], "INT8", quantization=quantization),
                tensor("w", [8, 1, 1, 2], "INT8", buffer=1, quantization=quantization),
                tensor("scalar", [], "INT32", buffer=2),
                tensor("shapeless", None, "INT32", buffer=3),
                tensor("empty", [3], "INT32"),
            ],
            [0],
            [0, 1, 2, 3],
            [],
            buffers=[list(range(16)), int32_bytes(9), int32_bytes(4)],
        )

    def test_records(self):
        importer = TFLiteImporter(self.quantized_model())
        importer.generate_import_graph()
        importer.import_inputs()
        importer.import_constants()
        graph = importer.nxgraph
        assert list(graph.nodes) == ["in", "w", "scalar", "shapeless"]
        assert importer.tensor_map == {0: "in", 1: "w", 2: "scalar", 3: "shapeless"}
        external = graph.nodes["in"]
        assert list(external) == ["op", "datatype", "output_shape", "quant_scale", "zero_point", "quant_axis"]
        assert external["op"] == "external" and external["datatype"] == np.int8 and external["output_shape"] == [1, 2, 2, 8]
        assert external["quant_scale"].dtype == np.float32 and external["zero_point"].dtype == np.int64
        weights = graph.nodes["w"]
        assert weights["op"] == "constant" and weights["output_shape"] == [8, 1, 1, 2]
        np.testing.assert_array_equal(weights["np_tensor"], np.arange(16, dtype=np.int8).reshape(8, 1, 1, 2))
        assert graph.nodes["scalar"]["output_shape"] == [1] and graph.nodes["shapeless"]["output_shape"] == [1]

    @pytest.mark.parametrize(
        "scale, zero_point, expected",
        [((0.5,), (3,), True), ((0.5,), None, False), (None, (3,), False), ((), (3,), False), ((0.5,), (), False),
         ((), (), False)],
    )
    def test_quantization_needs_both_vectors(self, scale, zero_point, expected):
        importer = TFLiteImporter(self.quantized_model(scale, zero_point))
        importer.generate_import_graph()
        importer.import_inputs()
        importer.import_constants()
        for name in ("in", "w"):
            assert ("quant_scale" in importer.nxgraph.nodes[name]) is expected

    def test_data_that_does_not_fit_its_type_is_a_value_error(self):
        data = model([], [tensor("odd", [1], buffer=1)], [], [0], [], buffers=[[1, 2, 3]])
        importer = TFLiteImporter(data)
        importer.generate_import_graph()
        with pytest.raises(ValueError, match="odd"):
            importer.import_constants()

    def test_unknown_tensor_type_is_a_key_error(self):
        data = model([], [tensor("x", [1], "UINT16")], [0], [0], [])
        importer = TFLiteImporter(data)
        importer.generate_import_graph()
        with pytest.raises(KeyError) as error:
            importer.import_inputs()
        assert error.value.args == (16,)


class TestDispatch:
    @pytest.mark.parametrize("op", ["TILE", "SEGMENT_SUM", "BATCH_MATMUL", "GELU", "STABLEHLO_ADD"])
    def test_unsupported_operator_prints_its_line(self, op, capsys):
        importer = TFLiteImporter(unsupported_model(op, op), subgraph_names=[[], ["x"]])
        importer.generate_import_graph()
        importer.import_operations()
        assert lines(capsys) == []  # trimmed away: neither dispatched nor reported
        importer = TFLiteImporter(unsupported_model(op, op))
        importer.generate_import_graph()
        importer.import_inputs()
        importer.import_operations()
        assert lines(capsys) == [NOT_SUPPORTED % op] * 2
        assert list(importer.nxgraph.nodes) == ["x"] and importer.tensor_map == {0: "x"}

    def test_handlers_cover_the_operators_up_to_batch_matmul(self):
        names = set(dir(TFLiteImporter))
        assert "import_BATCH_MATMUL" in names and "import_CUSTOM" in names and "import_unknown" in names
        assert "import_GELU" not in names

    def test_custom_prints_its_output_then_the_line(self, capsys):
        importer = TFLiteImporter(unsupported_model("CUSTOM"))
        importer.generate_import_graph()
        importer.import_operations()
        assert lines(capsys) == ["t0", NOT_SUPPORTED % "CUSTOM"]

    def test_handler_lookup_sees_python_overrides(self, capsys):
        class Importer(TFLiteImporter):
            def import_TILE(self, operator):
                print("tile", operator.index, operator.OpcodeIndex(), operator.Outputs(0))

        importer = Importer(unsupported_model("TILE"))
        importer.generate_import_graph()
        importer.import_operations()
        assert lines(capsys) == ["tile 0 0 1"]

    def test_requested_input_cut_replaces_the_operator(self, capsys):
        importer = TFLiteImporter(unsupported_model("TILE", "TILE"), subgraph_names=[["t0"], []])
        importer.generate_import_graph()
        importer.import_inputs()
        importer.import_operations()
        assert lines(capsys) == [NOT_SUPPORTED % "TILE"]  # the second TILE only
        assert dict(importer.nxgraph.nodes(data=True)) == {
            "t0": {"op": "external", "datatype": np.float32, "output_shape": [1, 4]}
        }
        assert importer.tensor_map == {1: "t0"} and importer.input_names == ["t0"]

    # Each is cut to the requested tensor as the output too. "second" is then the one output of UNIQUE
    # the part keeps, and becomes a model input in UNIQUE's place; "first", listed as a model input,
    # already has a node when UNIQUE comes, which goes to its handler (UNIQUE's other output would
    # need x from before the cut).
    @pytest.mark.parametrize("requested, model_inputs, said, second", [
        ("second", [0], [], {"op": "external", "datatype": np.float32, "output_shape": [4]}),
        ("first", [0, 1], [NOT_SUPPORTED % "UNIQUE"], None),
    ])
    def test_a_cut_at_the_outputs_an_operator_makes_unless_one_has_a_node(self, requested, model_inputs, said,
                                                                           second, capsys):
        data = model(
            ["UNIQUE"],
            [tensor("x", [4]), tensor("first", [4]), tensor("second", [4])],
            model_inputs,
            [1, 2],
            [operator(0, [0], [1, 2])],
        )
        importer = TFLiteImporter(data, subgraph_names=[[requested], [requested]])
        importer.generate_import_graph()
        importer.import_inputs()
        importer.import_operations()
        assert lines(capsys) == said
        assert importer.nxgraph.nodes.get("second") == second

    def test_output_of_an_unsupported_operator_stops_the_import(self, capsys):
        importer = TFLiteImporter(unsupported_model("TILE"))
        with pytest.raises(ValueError, match="Model output t0 was not imported"):
            importer.run()
        assert lines(capsys) == [NOT_SUPPORTED % "TILE"]


class TestBinaryShape:
    @pytest.mark.parametrize(
        "x, y, expected",
        [
            ([1, 4, 4, 8], [8], [1, 4, 4, 8]),
            ([8], [1, 4, 4, 8], [1, 4, 4, 8]),
            ([1, 4, 4, 8], [1, 1, 1, 8], [1, 4, 4, 8]),
            ([1, 1, 1, 8], [1, 4, 4, 1], [1, 4, 4, 8]),  # broadcast, not one operand's shape
            ([-1, 1, 8], [1, 5, 1], [-1, 5, 8]),
            ([-1, 4], [3, 4], [3, 4]),
            # shapes that cannot broadcast keep the older pick
            ([1, 2, 3], [3, 2, 1], [3, 2, 3]),
            ([2, 3], [3, 2], [3, 2]),
            ([-1, 8], [2, 2], [-1, 8]),
            ([0, 5], [1, 4], [0, 5]),
            ([], [], []),
        ],
    )
    def test_shapes(self, x, y, expected):
        importer = TFLiteImporter(chain_model())
        result = importer.calc_binary_shape(x, y)
        assert result == expected
        result.append(99)
        assert 99 not in x and 99 not in y


class TestRunResult:
    def test_unused_input_leaves_the_input_list(self, capsys):
        data = model(
            ["RELU"],
            [tensor("x", [1, 4]), tensor("unused", [1, 4]), tensor("y", [1, 4])],
            [0, 1],
            [2],
            [operator(0, [0], [2])],
        )
        graph, inputs, outputs = TFLiteImporter(data).run()
        assert (inputs, outputs, list(graph.nodes)) == (["x"], ["y"], ["x", "y"])
        assert lines(capsys) == [
            "Imported model has 3 nodes",
            "WARNING: Model input unused is not needed by any output and was left out",
            "Cleaned model has 2 nodes",
        ]

    def test_output_carried_by_another_node_is_named_by_it(self, capsys):
        class PassThrough(TFLiteImporter):
            def import_TILE(self, operator):
                self.tensor_map[operator.Outputs(0)] = self.tensor_map[operator.Inputs(0)]

        graph, inputs, outputs = PassThrough(unsupported_model("TILE")).run()
        assert (inputs, outputs, list(graph.nodes)) == (["x"], ["x"], ["x"])

    def test_counts_before_and_after_clean_up(self, capsys):
        data = model(
            ["ADD"],
            [tensor("x", [1, 4]), tensor("c", [1, 4], buffer=1), tensor("y", [1, 4]), tensor("loose", [1], buffer=2)],
            [0],
            [2],
            [operator(0, [0, 1], [2], builtin_options_type="AddOptions", builtin_options={"fused_activation_function": "RELU"})],
            buffers=[float_bytes(1, 2, 3, 4), float_bytes(5)],
        )
        graph, inputs, outputs = TFLiteImporter(data).run()
        assert lines(capsys) == ["Imported model has 4 nodes", "Cleaned model has 4 nodes"]
        assert list(graph.edges) == [("x", "y_preact_zq"), ("c", "y_preact_zq"), ("y_preact_zq", "y")]
        assert graph.nodes["y"]["op"] == "relu" and graph.nodes["y_preact_zq"]["activation"] == "linear"

    def test_binary_operator_broadcasts_both_operands(self, capsys):
        data = model(
            ["MUL"],
            [tensor("a", [1, 1, 1, 8]), tensor("b", [1, 4, 4, 1]), tensor("y", [1, 4, 4, 8])],
            [0, 1],
            [2],
            [operator(0, [0, 1], [2], builtin_options_type="MulOptions", builtin_options={})],
        )
        graph, inputs, outputs = TFLiteImporter(data).run()
        assert graph.nodes["y"]["output_shape"] == [1, 4, 4, 8]


def test_tensors_without_names_are_named_after_their_index(capsys):
    """Stripped models store no name (or an empty one); a stored name that
    equals a generated one still gives two nodes."""
    tensors = [{"shape": [2], "type": "FLOAT32"}, {"name": "", "shape": [2], "type": "FLOAT32", "buffer": 1},
               tensor("tensor_zq_0", [2])]
    add = operator(0, [0, 1], [2], builtin_options_type="AddOptions", builtin_options={})
    data = model(["ADD"], tensors, [0], [2], [add], buffers=[float_bytes(1, 2)])
    for _ in range(2):
        graph, inputs, outputs = TFLiteImporter(data).run()
        assert (inputs, outputs) == (["tensor_zq_0"], ["tensor_zq_0_zq_dup2"])
        node = graph.nodes["tensor_zq_0_zq_dup2"]
        assert (node["op"], node["x"], node["y"]) == ("add", "tensor_zq_0", "tensor_zq_1")
        assert graph.nodes["tensor_zq_1"]["np_tensor"].tolist() == [1.0, 2.0]


def test_sparse_weights_are_refused_by_name(capsys):
    """Weights pruned to 77 of 256 values, stored in compressed rows for DENSIFY."""
    counts = [10, 10, 10, 10, 10, 10, 10, 7]
    dense = [{"format": "DENSE", "dense_size": size} for size in (8, 1, 1)]
    rows = {"format": "SPARSE_CSR",
            "array_segments_type": "Int32Vector", "array_segments": {"values": np.cumsum([0] + counts).tolist()},
            "array_indices_type": "Uint8Vector", "array_indices": {"values": [i for c in counts for i in range(c)]}}
    sparsity = {"traversal_order": [0, 1, 2, 3], "dim_metadata": dense + [rows]}
    data = model(
        ["DENSIFY", "CONV_2D"],
        [tensor("x", [1, 4, 4, 32]), tensor("w_sparse", [8, 1, 1, 32], buffer=1, sparsity=sparsity),
         tensor("w", [8, 1, 1, 32]), tensor("b", [8], buffer=2), tensor("y", [1, 4, 4, 8])],
        [0], [4],
        [operator(0, [1], [2]), operator(1, [0, 2, 3], [4])],
        buffers=[float_bytes(*range(77)), float_bytes(*range(8))],
    )
    with pytest.raises(ValueError, match="^Tensor w_sparse is stored sparse"):
        TFLiteImporter(data).run()


def import_all(data):
    importer = TFLiteImporter(data)
    importer.generate_import_graph()
    importer.import_inputs()


@pytest.mark.parametrize("data,key,note", [
    (lambda: model([(0, 300)], [tensor("x", [1])], [0], [0], []), 300,
     "operator code 300 (operator code entry 0) has no BuiltinOperator name in the schema this reader knows: "
     "the model needs a newer converter"),
    (lambda: model([], [tensor("x", [1], "UINT64")], [0], [0], []), 12,
     "tensor x has element type UINT64, which a KFM model cannot hold"),
    (lambda: model([], [tensor("x", [1], "FLOAT8_E4M3FN")], [0], [0], []), 21,
     "tensor x has element type FLOAT8_E4M3FN, which a KFM model cannot hold"),
], ids=["operator code", "uint64", "float8"])
def test_a_code_past_a_table_is_a_key_error_that_says_what_it_is(data, key, note):
    with pytest.raises(KeyError) as error:
        import_all(data())
    assert error.value.args == (key,) and str(error.value) == note and not hasattr(error.value, "__notes__")
