"""A mutation campaign over the readers, outside CI: FILES mutated models per
format (NNEF and MMdnn seeded as the CI test is; TFLite, ONNX and KFM through
the mutations of their fuzz tests), each converted by tools/convert.py in a
forked child with its wall time and peak resident memory.

Run: .venv/bin/python bench/mutation_campaign.py [--files 10000] [--first-seed 1000] [--keep DIR]
         [--formats nnef mmdnn tflite onnx kfm] [--show]
Prints one table row per format: outcomes, refusal lines that name no place
(bench/refusal_lines.py's patterns), refusal lines holding words that are not the
system's (made names, library words, a bare "Shape propagation failed"), signals, escaped exceptions (a traceback
instead of one line), timeouts and the time and memory maxima; --show prints
each line naming nothing or holding such words.
"""
import argparse
import collections
import json
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import mutated_models  # noqa: E402
from refusal_lines import foreign_words, kind_of, names_a_place  # noqa: E402

BATCH = 500


def campaign(kind, files, first_seed, keep):
    outcomes = collections.Counter()
    maxima = {"max_seconds": (0.0, None), "max_peak_mib": (0, None)}
    faults = []
    unnamed = []
    foreign = []
    started = time.perf_counter()
    for seed in range(first_seed, first_seed + (files + BATCH - 1) // BATCH):
        summary = mutated_models.run(kind, min(BATCH, files - (seed - first_seed) * BATCH), seed, timeout=120,
                                     keep=keep)
        outcomes.update(summary["outcomes"])
        for key, case in (("max_seconds", "slowest_case"), ("max_peak_mib", "largest_case")):
            maxima[key] = max(maxima[key], (summary[key], "seed %d case %d" % (seed, summary[case])))
        faults += [dict(fault, seed=seed) for fault in summary["faults"]]
        unnamed += [dict(refusal, seed=seed) for refusal in summary["refusal_lines"]
                    if not names_a_place(refusal["line"])]
        foreign += [dict(refusal, seed=seed, words=foreign_words(refusal["line"]))
                    for refusal in summary["refusal_lines"] if foreign_words(refusal["line"])]
    return outcomes, maxima, faults, unnamed, foreign, time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--formats", nargs="+", default=["nnef", "mmdnn"], choices=sorted(mutated_models.CASES))
    parser.add_argument("--show", action="store_true")
    parser.add_argument("--first-seed", type=int, default=1000, help="seeds run from here, one per 500 files")
    parser.add_argument("--keep")
    args = parser.parse_args()
    print("| format | files | converted | one line | naming nothing | foreign words | signals | escaped | timeouts "
          "| max time | max peak | wall |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for kind in args.formats:
        outcomes, maxima, faults, unnamed, foreign, wall = campaign(kind, args.files, args.first_seed, args.keep)
        count = lambda prefix: sum(n for outcome, n in outcomes.items() if outcome.startswith(prefix))  # noqa: E731
        print("| %s | %d | %d | %d | %d | %d | %d | %d | %d | %.2f s (%s) | %d MiB (%s) | %.0f s |" % (
            kind, sum(outcomes.values()), count("converted"), count("refused"), len(unnamed), len(foreign),
            count("signal"),
            count("escaped"), count("timeout"), maxima["max_seconds"][0], maxima["max_seconds"][1],
            maxima["max_peak_mib"][0], maxima["max_peak_mib"][1], wall), flush=True)
        kinds = collections.Counter(kind_of(refusal["line"]) for refusal in unnamed)
        print("<!-- %s naming nothing: %s -->" % (kind, json.dumps(dict(kinds.most_common(10)))), flush=True)
        for refusal in unnamed if args.show else []:
            print("  %s seed %d case %d: %s" % (kind, refusal["seed"], refusal["case"], refusal["line"][:300]))
        for refusal in foreign if args.show else []:
            print("  %s seed %d case %d, %s: %s" % (kind, refusal["seed"], refusal["case"], ", ".join(refusal["words"]),
                                                   refusal["line"][:300]))
        refusals = {outcome: n for outcome, n in outcomes.items() if outcome.startswith("refused")}
        print("<!-- %s refusals: %s; faults: %s -->" % (kind, json.dumps(refusals), json.dumps(faults[:10])),
              flush=True)


if __name__ == "__main__":
    main()
