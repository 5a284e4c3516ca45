"""The layer loop of KFMImporter: type-code table, dispatch, names, and what a
file may hold that the writer never writes."""
import networkx as nx
import numpy as np
import pytest

from kfm_files import UNKNOWN_CODE, Layer, Param, model_bytes, write_model
from zorvane import kfmx
from zorvane.flatbuffers import Builder
from zorvane_kfm.kfm_reader import KFMImporter

TABLE = [(1, "external"), (2, "constant"), (3, "variable"), (10, "pad"), (11, "concat"), (12, "slice"),
         (13, "transpose"), (20, "add"), (21, "sub"), (22, "mul"), (23, "div"), (30, "abs"), (31, "sqrt"),
         (32, "rsqrt"), (40, "sigmoid"), (41, "tanh"), (42, "relu"), (43, "relu6"), (44, "softmax"),
         (50, "matmul"), (60, "conv"), (61, "pool"), (70, "sum_reduce"), (71, "min_reduce"), (72, "max_reduce"),
         (73, "mean_reduce"), (74, "prod_reduce"), (100, "cudnn_gru"), (101, "reshape"),
         (102, "batch_normalization"), (110, "image_standardize"), (120, "svm"), (121, "svm_update_kernel"),
         (122, "svm_decision_stats"), (123, "svm_soft_probability"), (124, "final")]
# The writer's further layer types, at the schema's values.
WRITER_TYPES = {"dense": "dense", "linear": "linear", "dequant": "dequant", "quant": "quant", "exp": "exp",
                "log": "log", "leaky_relu": "leaky_relu", "pow": "pow", "prelu": "prelu", "resize": "resize",
                "swish": "swish", "copy": "copy", "deconv2d": "transpose_conv", "cos": "cos", "sin": "sin",
                "elu": "elu", "neg": "neg", "add_n": "add_n"}
TABLE += [(getattr(kfmx.Op, member), name) for member, name in WRITER_TYPES.items()]
SKIPPED = ["cudnn_gru", "image_standardize", "svm", "svm_update_kernel", "svm_decision_stats",
           "svm_soft_probability", "final"]


def external(name="x", shape=(1, 4)):
    return Layer(1, name, list(shape), params=[Param("shape", shape=list(shape))])


def read(tmp_path, layers, **options):
    importer = KFMImporter(str(write_model(tmp_path / "model.kfm", layers, **options)))
    return importer, importer.run()


def test_type_code_table_and_attributes(tmp_path):
    importer = KFMImporter(str(write_model(tmp_path / "m.kfm", [])))
    assert list(importer.op_dict.items()) == TABLE
    assert importer.layer_names == {}
    assert isinstance(importer.nx_graph, nx.DiGraph) and len(importer.nx_graph) == 0
    assert all(callable(getattr(importer, "import_" + name)) for _, name in TABLE)
    # Each object owns its table.
    importer.op_dict[UNKNOWN_CODE] = "relu"
    assert UNKNOWN_CODE not in KFMImporter(str(tmp_path / "m.kfm")).op_dict


def test_every_writer_type_has_a_code():
    members = {"input": "external", "shuffle": "transpose", "subtract": "sub", "multiply": "mul",
               "divide": "div", "conv2d": "conv", "pool2d": "pool", "reduce_sum": "sum_reduce",
               "reduce_min": "min_reduce", "reduce_max": "max_reduce", "reduce_mean": "mean_reduce",
               "reduce_product": "prod_reduce", "gru": "cudnn_gru", "batchnorm": "batch_normalization",
               **WRITER_TYPES}
    table = dict(TABLE)
    written = {member: code for member, code in vars(kfmx.Op).items() if not member.startswith("_")}
    assert set(table) == set(written.values()) - {kfmx.Op.none}
    for member, code in written.items():
        if member != "none":
            assert table[code] == members.get(member, member)


def test_empty_model_gives_empty_graph_and_run_returns_own_graph(tmp_path):
    importer, graph = read(tmp_path, [])
    assert graph is importer.nx_graph and len(graph) == 0


def test_run_twice_keeps_graph(tmp_path):
    layers = [external(), Layer(42, "r", [1, 4], inputs=[0])]
    importer, graph = read(tmp_path, layers)
    before = (list(graph.nodes(data=True)), list(graph.edges))
    assert importer.run() is graph
    assert (list(graph.nodes(data=True)), list(graph.edges)) == before


def test_path_like_filename(tmp_path):
    importer = KFMImporter(write_model(tmp_path / "m.kfm", [external()]))
    assert list(importer.run()) == ["x"]


def test_missing_file_raises_the_interpreters_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        KFMImporter(str(tmp_path / "absent.kfm"))


def test_file_without_identifier_reads(tmp_path):
    data = model_bytes([external()], identifier=None)
    assert data[4:8] != b"KFMx"
    (tmp_path / "m.kfm").write_bytes(data)
    assert list(KFMImporter(str(tmp_path / "m.kfm")).run()) == ["x"]


@pytest.mark.parametrize("skipped", SKIPPED)
def test_skipped_layer_leaves_only_its_name(tmp_path, skipped):
    code = dict((name, code) for code, name in TABLE)[skipped]
    importer, graph = read(tmp_path, [external(), Layer(code, "skip", [1, 4], inputs=[0])])
    assert list(graph.nodes) == ["x"] and importer.layer_names == {0: "x", 1: "skip"}


def test_consumer_of_skipped_layer_gets_empty_producer_node(tmp_path):
    layers = [external(), Layer(100, "gru", [1, 4], inputs=[0]), Layer(42, "relu", [1, 4], inputs=[1])]
    _, graph = read(tmp_path, layers)
    assert graph.nodes["gru"] == {} and graph.nodes["relu"]["x"] == "gru"
    assert list(graph.in_edges("relu")) == [("gru", "relu")]


def test_unknown_code_raises_key_error_after_earlier_layers(tmp_path):
    layers = [external(), Layer(UNKNOWN_CODE, "fc", [1, 2], inputs=[0]), Layer(42, "r", [1, 2], inputs=[1])]
    importer = KFMImporter(str(write_model(tmp_path / "m.kfm", layers)))
    with pytest.raises(KeyError) as error:
        importer.run()
    assert error.value.args == (UNKNOWN_CODE,)
    assert list(importer.nx_graph) == ["x"] and importer.layer_names == {0: "x", 1: "fc"}


# Read as one node, a second layer of a name would merge into the first: a cycle (x -> t -> x), a
# node reading itself, a model input replaced by the layer after it.
@pytest.mark.parametrize("layers, message, before", [
    ([external("a"), external("b"), Layer(42, "n", [1, 4], inputs=[0]), Layer(20, "n", [1, 4], inputs=[0, 1])],
     "layer 3 (n) has the name of layer 2", ["a", "b", "n"]),
    ([external("x"), Layer(42, "t", [1, 4], inputs=[0]), Layer(42, "x", [1, 4], inputs=[1])],
     "layer 2 (x) has the name of layer 0", ["x", "t"]),
    ([external("x"), Layer(42, "x", [1, 4], inputs=[0])], "layer 1 (x) has the name of layer 0", ["x"]),
    ([external("x"), Layer(124, "x", [1, 4], inputs=[0])], "layer 1 (x) has the name of layer 0", ["x"]),
], ids=["two ops", "cycle", "self-edge", "skipped type"])
def test_two_layers_of_one_name_are_refused_naming_the_layer(tmp_path, layers, message, before):
    importer = KFMImporter(str(write_model(tmp_path / "m.kfm", layers)))
    with pytest.raises(ValueError) as error:
        importer.run()
    assert str(error.value) == f"{tmp_path / 'm.kfm'}: {message}: each layer needs a name of its own"
    assert list(importer.nx_graph) == before and nx.is_directed_acyclic_graph(importer.nx_graph)


@pytest.mark.parametrize("index", [2, 3, 99, 2**32 - 1])
def test_input_naming_no_recorded_layer_is_a_key_error(tmp_path, index):
    layers = [external(), Layer(42, "first", [1, 4], inputs=[0]), Layer(42, "bad", [1, 4], inputs=[index]),
              external("later")]
    importer = KFMImporter(str(write_model(tmp_path / "m.kfm", layers)))
    with pytest.raises(KeyError) as error:
        importer.run()
    assert error.value.args == (index,)
    assert list(importer.nx_graph) == ["x", "first"]


@pytest.mark.parametrize("layer", [Layer(20, "add", [1, 4], inputs=[0]), Layer(42, "relu", [1, 4]),
                                   Layer(102, "bn", [1, 4], inputs=[0, 0, 0, 0, 0])],
                         ids=["binary-one-input", "unary-no-inputs", "batchnorm-five-inputs"])
def test_too_few_inputs_is_a_value_error_naming_the_file(tmp_path, layer):
    path = write_model(tmp_path / "short.kfm", [external(), layer])
    with pytest.raises(ValueError, match="short.kfm: layer 1 .* inputs"):
        KFMImporter(str(path)).run()


def test_layer_without_name_is_a_value_error(tmp_path):
    path = write_model(tmp_path / "m.kfm", [external(), Layer(42, None, [1, 4], inputs=[0])])
    with pytest.raises(ValueError, match="m.kfm: layer 1 has no name"):
        KFMImporter(str(path)).run()


def test_invalid_utf8_name_is_a_decoding_error(tmp_path):
    path = write_model(tmp_path / "m.kfm", [external(b"\xff\xfe")])
    importer = KFMImporter(str(path))
    with pytest.raises(UnicodeDecodeError):
        importer.run()
    assert importer.layer_names == {}


def test_op_names_dispatch_only_to_handlers(tmp_path):
    importer = KFMImporter(str(write_model(tmp_path / "m.kfm", [external()])))
    calls = []
    importer.create_nodes = lambda: calls.append("create_nodes")
    importer.op_dict[1] = "run"
    with pytest.raises(AttributeError, match="no handler import_run"):
        KFMImporter.create_nodes(importer)
    assert calls == []


def test_python_subclass_overrides_a_handler(tmp_path):
    class Counting(KFMImporter):
        def import_relu(self, layer):
            self.seen = (layer.Name(), layer.Type(), layer.InputsLength(), layer.Inputs(0))
            super().import_relu(layer)

    importer = Counting(str(write_model(tmp_path / "m.kfm", [external(), Layer(42, "r", [1, 4], inputs=[0])])))
    graph = importer.run()
    assert importer.seen == (b"r", 42, 1, 0) and graph.nodes["r"]["op"] == "relu"


def test_model_accessors(tmp_path):
    layers = [external(), Layer(2, "c", [2], params=[Param("data", shape=[2], f32=[0.5, 1.5]),
                                                     Param("s", text=["t"], i16=[7])])]
    importer = KFMImporter(str(write_model(tmp_path / "m.kfm", layers)))
    model = importer.model
    assert model.LayersLength() == 2
    layer = model.Layers(1)
    assert (layer.Name(), layer.Type(), layer.ShapeAsNumpy().tolist(), layer.InputsLength()) == (b"c", 2, [2], 0)
    assert layer.ParamsLength() == 2
    data, extra = layer.Params(0), layer.Params(1)
    assert data.Name() == b"data" and data.ShapeAsNumpy().tolist() == [2]
    assert data.DataF32AsNumpy().dtype == np.float32 and data.DataF32(1) == 1.5
    assert (extra.DataStr(0), extra.DataI16(0), extra.DataF32AsNumpy().size) == (b"t", 7, 0)
    for out_of_range in (lambda: model.Layers(2), lambda: layer.Params(2), lambda: layer.Inputs(0),
                         lambda: data.DataF32(2), lambda: data.DataI16(0), lambda: data.DataStr(0)):
        with pytest.raises(IndexError):
            out_of_range()


def test_file_of_more_than_a_million_tables_reads(tmp_path):
    """The verifier counts every table it visits: a valid file may hold more than its
    default cap of a million. Here one layer lists the same parameter a million times."""
    count = 1_000_001
    builder = Builder(0)
    shape = builder.CreateNumpyVector(np.array([1, 4], np.int32))
    name = builder.CreateString("shape")
    kfmx.TensorStart(builder)
    kfmx.TensorAddName(builder, name)
    kfmx.TensorAddShape(builder, shape)
    tensor = kfmx.TensorEnd(builder)
    params = builder.CreateNumpyVector(np.zeros(count, np.uint32))
    # each entry is the distance from itself to the tensor, which lies after the vector
    first = len(builder.Bytes) - params + 4
    entries = np.frombuffer(builder.Bytes, np.uint32, count, first)
    entries[:] = (params - tensor - 4) - 4 * np.arange(count, dtype=np.uint32)
    layer_name = builder.CreateString("x")
    layer_shape = builder.CreateNumpyVector(np.array([1, 4], np.int32))
    kfmx.LayerStart(builder)
    kfmx.LayerAddType(builder, kfmx.Op.input)
    kfmx.LayerAddName(builder, layer_name)
    kfmx.LayerAddShape(builder, layer_shape)
    kfmx.LayerAddParams(builder, params)
    layer = kfmx.LayerEnd(builder)
    builder.StartVector(4, 1, 4)
    builder.PrependUOffsetTRelative(layer)
    layers = builder.EndVector(1)
    kfmx.ModelStart(builder)
    kfmx.ModelAddLayers(builder, layers)
    builder.Finish(kfmx.ModelEnd(builder), file_identifier=b"KFMx")
    path = tmp_path / "wide.kfm"
    path.write_bytes(builder.Output())
    importer = KFMImporter(str(path))
    assert importer.model.Layers(0).ParamsLength() == count
    assert importer.model.Layers(0).Params(count - 1).Name() == b"shape"
    assert dict(importer.run().nodes(data=True)) == {"x": {"op": "external", "shape": [1, 4], "output_shape": [1, 4]}}
