"""Weight pickles written opcode by opcode, as numpy writes them or otherwise:
{"c": {"weights": value}} with the value's pieces as opcodes."""
import pickle
import struct


def text(value):
    return b"X" + struct.pack("<I", len(value.encode())) + value.encode()


def layer_weight(value, layer="c"):
    """{layer: {"weights": <what the opcodes `value` leave on the stack>}} as opcodes."""
    return b"\x80\x02}" + text(layer) + b"}" + text("weights") + value + b"ss."


def nested_key(depth, key=b"K\x00"):
    """{(((0,),),...): 1}: a dict key that is a tuple `depth` levels deep, built
    without recursion on the object that the opcodes `key` leave on top;
    hashing it recurses once per level."""
    return b"\x80\x02}" + key + b"\x85" * depth + b"K\x01s."


def element_type(arguments, state):
    """{"c": {"weights": numpy.dtype(*arguments) given `state`}} as opcodes."""
    return layer_weight(b"cnumpy\ndtype\n(" + arguments + b"tR(" + state + b"tb")


PLAIN_STATE = b"K\x03X\x01\x00\x00\x00<NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00"
FLOAT32 = b"cnumpy\ndtype\n(" + text("f4") + b"\x89\x88tR(" + PLAIN_STATE + b"tb"
OBJECT = b"cnumpy\ndtype\n(" + text("O8") + b"\x89\x88tR(" + PLAIN_STATE.replace(b"<", b"|")[:-2] + b"K?tb"
# numpy's first step, _reconstruct(ndarray, shape, element type), with numpy's own arguments by default.
EMPTY_ARRAY = b"cnumpy.core.multiarray\n_reconstruct\n(cnumpy\nndarray\n%sC\x01btR"


def array(*state, made=b"K\x00\x85", layer="c"):
    """A weight array as numpy rebuilds one: made empty, then given `state` (opcodes, one a piece)."""
    return layer_weight(EMPTY_ARRAY % made + b"(" + b"".join(state) + b"tb", layer)


def tuple_of(*entries):
    return b"(" + b"".join(entries) + b"t"


def encoded(*arguments):
    return b"c_codecs\nencode\n(" + b"".join(arguments) + b"tR"


def hexed(times):
    """Bytes made by _codecs.encode(..., 'hex') `times` over: each doubles them."""
    made = encoded(text("ab"), text("latin1"))
    for _ in range(times):
        made = encoded(made, text("hex"))
    return made


def memo(index):
    """BINPUT `index`, then BINGET of it: the opcodes that store and fetch."""
    return b"q" + bytes([index]), b"h" + bytes([index])


def shared(depth, leaf, pair):
    """A container that holds the one before twice, `depth` times over, from
    `leaf`: each stored in the memo and fetched twice, so that a walk through
    the last meets 2^depth copies of the first. `pair` makes a container of
    the opcodes of its two entries."""
    made = leaf + memo(0)[0]
    for level in range(1, depth + 1):
        made += b"0" + pair(memo(level - 1)[1] * 2) + memo(level)[0]
    return made


def shared_lists(depth):
    """[[...[[1.0], [1.0]]...]]: lists, each holding the one before twice."""
    return shared(depth, b"]G?\xf0\x00\x00\x00\x00\x00\x00a", lambda entries: b"](" + entries + b"e")


def shared_tuples(depth):
    """((...((1.0,), (1.0,))...)): tuples, each holding the one before twice."""
    return shared(depth, b"G?\xf0\x00\x00\x00\x00\x00\x00\x85", lambda entries: entries + b"\x86")


def frame_crossed(hidden, frame=140000, layer="c"):
    """{layer: {"weights": 1}} in a protocol 4 frame of `frame` bytes whose last
    opcode, a BINUNICODE, runs past its end, followed by a BINBYTES that holds
    `hidden`. Reading a file, Python's unpickler takes a frame in one read and
    a string that runs past its end from the bytes after it: it then runs
    `hidden` as the opcodes of the weight's value (after a POP of that string)."""
    head = b"}" + text(layer) + b"}" + text("weights")
    inside = 5  # the string's bytes inside the frame: the unpickler's string ends as far past the BINBYTES, at its data
    length = 64
    filler = frame - len(head) - 6 - 5 - inside
    framed = head + b"B" + struct.pack("<I", filler) + b"a" * filler + b"0" + b"X" + struct.pack("<I", length)
    run = b"0" + hidden + b"ss."
    # The unpickler takes the BINBYTES's opcode and length for the end of its string: they must decode as UTF-8.
    size = len(run)
    while any(byte >= 0x80 for byte in struct.pack("<I", size)):
        size += 1
    return (b"\x80\x04\x95" + struct.pack("<Q", frame) + framed + b"a" * length + b"B" + struct.pack("<I", size) +
            run.ljust(size, b"\0") + b"00K\x01ss.")


def long4(size):
    """LONG4 of a positive integer `size` bytes wide."""
    return b"\x8b" + struct.pack("<i", size) + b"\x01" * size


def frozenset_of_tuples(references, width, item):
    """frozenset of `references` references to one tuple of `width` references to
    what the opcodes `item` make: the unpickler hashes that item at each of
    references * width places."""
    return item + b"q\x000(" + b"h\x00" * width + b"tq\x010(" + b"h\x01" * references + b"\x91"


def set_hashing_alike(count):
    """A set of `count` integers that hash alike (multiples of 2^61 - 1), each
    added after a search through all added before."""
    items = []
    for k in range(1, count + 1):
        value = k * ((1 << 61) - 1)
        encoded = value.to_bytes(value.bit_length() // 8 + 1, "little", signed=True)
        items.append(b"\x8a" + bytes([len(encoded)]) + encoded)
    return b"\x8f(" + b"".join(items) + b"\x90"


def keyed_by_tuple(references, key=b"K\x01"):
    """{(n, n, ...): 1}: a dictionary keyed by a tuple of `references` references
    to what the opcodes `key` make, hashed through each of them."""
    return b"}" + key + b"q\x000(" + b"h\x00" * references + b"tK\x01s"


def shared_references(count, value):
    """[value, value, ...]: a list of `count` references to what the opcodes
    `value` make, stored once in the memo (entry 0)."""
    return value + b"q\x000](" + b"h\x00" * count + b"e"


def numpy_array(values):
    """The opcodes numpy's pickle of the array `values` is made of (protocol 2)."""
    return pickle.dumps(values, protocol=2)[2:-1]


def layer_weights(layer, **weights):
    """{layer: {name: <opcodes>, ...}} as opcodes."""
    items = b"".join(text(name) + value for name, value in weights.items())
    return b"\x80\x02}" + text(layer) + b"}(" + items + b"us."


def memoized(value, index=0):
    """The opcodes `value`, stored in memo entry `index` and taken off the stack: BINGET `index` gives it back."""
    return value + b"q" + bytes([index]) + b"0"


def dictionary_of(count, value, empty=b"}"):
    """{"k0": value, "k1": value, ...}: `count` entries, each the object the opcodes `value` make, set in the
    dictionary the opcodes `empty` make."""
    return empty + b"(" + b"".join(text("k%d" % i) + value for i in range(count)) + b"u"


def stored_first(memo):
    """The opcodes of each of `memo` in turn, stored in memo entries 0, 1, ..."""
    return b"".join(memoized(value, index) for index, value in enumerate(memo))


def calls_in_a_list(count, call, *memo, empty=b"}"):
    """{"zz": {"weights": [{"k0": ..., "k1": ...}]}}: a list, in a layer no node reads, holding a dictionary
    (made by the opcodes `empty`) of `count` entries, each made by the opcodes `call`, which fetch the memo
    entries stored first from `memo`."""
    return layer_weight(stored_first(memo) + b"]" + dictionary_of(count, call, empty) + b"a", layer="zz")


def calls_kept_by_the_memo(count, call, *memo):
    """{"zz": {"weights": 1}}, after `count` objects made by the opcodes `call` (which fetch the memo entries
    stored first from `memo`), each stored in a memo entry of its own and taken off the stack."""
    kept = b"".join(call + b"r" + struct.pack("<I", len(memo) + i) + b"0" for i in range(count))
    return layer_weight(stored_first(memo) + kept + b"K\x01", layer="zz")


# What the calls fetch: memo entry 0 is the text, list or bytes they are given, 1 the element type.
ENCODE = encoded(b"h\x00", text("latin1"))
ENCODE_INST = b"(h\x00" + text("latin1") + b"i_codecs\nencode\n"
ENCODE_OBJ = b"(c_codecs\nencode\nh\x00" + text("latin1") + b"o"
SCALAR = b"cnumpy.core.multiarray\nscalar\n(h\x01h\x00tR"
EMPTY_ORDERED_DICT = b"ccollections\nOrderedDict\n)R"


def ordered_dict_of(index):
    """collections.OrderedDict(<memo entry `index`>)."""
    return b"ccollections\nOrderedDict\n(h" + bytes([index]) + b"tR"


ORDERED_DICT = ordered_dict_of(0)


def named_type(name):
    """numpy.dtype(name, False, True), as numpy pickles it, without its state."""
    return b"cnumpy\ndtype\n(" + text(name) + b"\x89\x88tR"


def named_pairs(count):
    """[("p0", 1), ("p1", 1), ...]: the pairs collections.OrderedDict takes."""
    return b"](" + b"".join(text("p%d" % i) + b"K\x01\x86" for i in range(count)) + b"e"
