"""The random graphs of the ONNX campaigns converted as listed and with their nodes shuffled: one model
must give one outcome, and one file however its list is shuffled.

    .venv/bin/python bench/shuffled_onnx_graphs.py --seed 3031 [--graphs 300] [--jobs 2] [--timeout 60]
        [--campaigns onnx qdq qlinear equal-reads ends raw-inputs integer-ends output-dtype]
        [--valid-orders N] [--dump FOLDER] [--quiet]

Case i of seed S of campaign C is the graph the campaign draws for "S-i" (bench/random_onnx_graphs.py;
the same quantized by onnxruntime's quantizer as bench/qdq_random_graphs.py does; bench/
qlinear_random_graphs.py plain and in its modes), its nodes listed in two orders drawn from the case's
name, each redrawn until some node comes before a node that makes its input (a list in order is the
model's own order, which the reader keeps). The three lists are converted as the command does.
Outcomes, the listed model against the first shuffle: "same bytes" (the same file), "same refusal"
(refused in the same line), "layers in another order" (the same import graph, its nodes inserted in
another order: the file's layers come in another order), "other layers", "other refusal" (refused in
other lines), "converted once" (one list converts, the other is refused), "every order valid" (no
shuffle is out of order, and the one drawn gives another file), crash; "shuffles differ" counts the
cases whose two shuffles do not give the same file or line. Every case not the same prints its name
(`<campaign>_<seed>`) and the outcomes;
--dump writes the listed model and the first shuffle to FOLDER.

With --valid-orders N, each graph is converted instead in N other valid orders (each node still after
the nodes that make its inputs), drawn from the case's name: a list in order is imported as listed, so
its layers may come in another order, but the import graph and any refusal line must be the same.
The case's outcome is the farthest of the N from the listed model's ("converted once", then "other
refusal", "other layers", "layers in another order"); "valid orders differ" counts the cases of
another import graph, another line, or one converting and the other refused.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import collections  # noqa: E402
import hashlib  # noqa: E402
import random  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
from pathlib import Path  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))

import onnx  # noqa: E402

import graph_outcomes as outcomes  # noqa: E402
import qdq_random_graphs  # noqa: E402
import qlinear_random_graphs  # noqa: E402
import random_onnx_graphs  # noqa: E402
from forked_runs import forked_runs  # noqa: E402
from node_lists import in_order, layers_digest, listed  # noqa: E402
from onnx_cases import input_value  # noqa: E402

OUTCOMES = ["same bytes", "same refusal", "layers in another order", "other layers", "other refusal", "converted once",
            "every order valid", "crash", "skipped", "shuffles differ", "valid orders differ"]
SAME = ("same bytes", "same refusal", "skipped")
# How far a reordered list's outcome lies from the listed model's, the nearest first.
FARTHER = ["same bytes", "same refusal", "layers in another order", "other layers", "other refusal", "converted once"]
QLINEAR_MODES = {"qlinear": {}, "equal-reads": {"equal_reads": True}, "ends": {"ends": True},
                 "raw-inputs": {"raw_inputs": True}, "integer-ends": {"raw_inputs": True, "integer_ends": True},
                 "output-dtype": {"output_dtype": True}}
CAMPAIGNS = ["onnx", "qdq"] + list(QLINEAR_MODES)
OPTIONS = {"input_format": "none", "default_shape": None}


def listed_model(campaign, seed, folder):
    """The campaign's model of `seed` (None where the campaign passes it over)."""
    if campaign == "onnx":
        return random_onnx_graphs.graph(seed)[0]
    if campaign == "qdq":
        model, generator_quantized = random_onnx_graphs.graph(seed)
        if generator_quantized:
            return None
        x = input_value(model, seed)
        path = qdq_random_graphs.quantized(qdq_random_graphs.with_intermediate_outputs(model), x, folder, seed)
        model = onnx.load(str(path))
        path.unlink()
        return model
    return qlinear_random_graphs.graph(seed, **QLINEAR_MODES[campaign])[0]


def shuffled(model, seed, draw=0):
    """The model with its nodes listed in an order drawn from `seed` and `draw`, out of order where the
    edges allow one (a list in order is the model's own order, which the reader keeps)."""
    nodes = list(model.graph.node)
    pick = random.Random("shuffled %s %d" % (seed, draw))
    for _ in range(50):
        pick.shuffle(nodes)
        if not in_order(nodes):
            break
    return listed(model, nodes)


valid_orders = outcomes.other_orders


def converted(model, path):
    """("file", digest of the bytes, digest of the layers) or ("refused", line) of one model written at `path`."""
    path.write_bytes(model.SerializeToString())
    made = outcomes.converted_or_outcome(path, onnx_options=dict(OPTIONS))
    path.unlink()
    if isinstance(made, dict):
        return "refused", made.get("line", made.get("detail", ""))
    return "file", hashlib.sha256(made[0]).hexdigest(), layers_digest(made[1])


def compared(listed, reordered):
    if listed == reordered:
        return "same bytes" if listed[0] == "file" else "same refusal"
    if listed[0] != reordered[0]:
        return "converted once"
    if listed[0] == "file":
        return "layers in another order" if listed[2] == reordered[2] else "other layers"
    return "other refusal"


def order_case(task):
    campaign, seed, folder = task["campaign"], task["seed"], Path(task["folder"])
    try:
        model = listed_model(campaign, seed, task["folder"])
    except Exception as error:  # noqa: BLE001 - a graph the quantizer or generator cannot make is not ours
        return {"outcome": "skipped", "detail": "%s: %s" % (type(error).__name__, str(error)[:200])}
    if model is None:
        return {"outcome": "skipped", "detail": "quantized by the generator"}
    listed = converted(model, folder / ("%s_listed.onnx" % seed))
    if task.get("valid_orders"):
        return in_valid_orders(model, seed, folder, listed, task["valid_orders"])
    first, second = shuffled(model, seed), shuffled(model, seed, 1)
    reordered = converted(first, folder / ("%s_shuffled.onnx" % seed))
    result = {"outcome": compared(listed, reordered), "listed": listed, "shuffled": reordered}
    if in_order(first.graph.node):
        return dict(result, outcome="every order valid" if result["outcome"] not in SAME else result["outcome"])
    again = converted(second, folder / ("%s_again.onnx" % seed))
    return dict(result, shuffles=compared(reordered, again) if not in_order(second.graph.node) else "same bytes")


def in_valid_orders(model, seed, folder, listed, count):
    """The farthest outcome of the model in `count` other valid orders from its `listed` one."""
    reordered = [converted(other, folder / ("%s_valid_%d.onnx" % (seed, number)))
                 for number, other in enumerate(valid_orders(model, seed, count))]
    if not reordered:
        return {"outcome": "skipped", "detail": "the edges allow no other valid order"}
    farthest = max(reordered, key=lambda other: FARTHER.index(compared(listed, other)))
    return {"outcome": compared(listed, farthest), "listed": listed, "shuffled": farthest}


def case_name(campaign, seed):
    return "%s_%s" % (campaign, seed)


def shown_outcome(made):
    return made[1][:300] if made[0] == "refused" else "converted (%s)" % made[1][:12]


def described(campaign, seed, result):
    lines = ["%s (%s): %s" % (case_name(campaign, seed), campaign, result["outcome"])]
    if "listed" in result:
        lines += ["  listed:   " + shown_outcome(result["listed"]), "  shuffled: " + shown_outcome(result["shuffled"])]
        if result.get("shuffles", "same bytes") not in SAME:
            lines.append("  shuffled twice: " + result["shuffles"])
    else:
        lines.append("  " + result.get("detail", ""))
    return lines


def dumped(folder, campaign, seed):
    target = Path(folder)
    target.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        model = listed_model(campaign, seed, scratch)
    name = case_name(campaign, seed)
    onnx.save(model, str(target / ("%s.onnx" % name)))
    onnx.save(shuffled(model, seed), str(target / ("%s_shuffled.onnx" % name)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", required=True)
    parser.add_argument("--graphs", type=int, default=300)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--campaigns", nargs="+", default=CAMPAIGNS, choices=CAMPAIGNS)
    parser.add_argument("--valid-orders", type=int, default=0,
                        help="convert each graph in this many other valid orders instead of two shuffles")
    parser.add_argument("--dump", help="a folder for both models of every case not the same")
    parser.add_argument("--quiet", action="store_true", help="counts only")
    args = parser.parse_args()
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        for campaign in args.campaigns:
            tasks = [{"campaign": campaign, "seed": "%s-%d" % (args.seed, i), "folder": folder,
                      "valid_orders": args.valid_orders} for i in range(args.graphs)]
            counts = collections.Counter()
            for task, result in forked_runs(order_case, tasks, jobs=args.jobs, timeout=args.timeout):
                counts[result["outcome"]] += 1
                counts["shuffles differ"] += result.get("shuffles", "same bytes") not in SAME
                counts["valid orders differ"] += bool(args.valid_orders) and result["outcome"] in FARTHER[3:]
                if result["outcome"] in SAME and result.get("shuffles", "same bytes") in SAME:
                    continue
                if not args.quiet:
                    print("\n".join(described(campaign, task["seed"], result)), flush=True)
                if args.dump:
                    dumped(args.dump, campaign, task["seed"])
            rows.append((campaign, counts))
    print("| campaign | graphs | %s |" % " | ".join(OUTCOMES))
    print("| --- | ---: |" + " ---: |" * len(OUTCOMES))
    for campaign, counts in rows:
        print("| %s | %d | %s |" % (campaign, args.graphs, " | ".join(str(counts[o]) for o in OUTCOMES)))


if __name__ == "__main__":
    main()
