"""The timer the in-process benchmarks share."""
import time


def best_of(repeat, action):
    """The shortest of `repeat` calls of `action`, in seconds. Each call's result is dropped only
    after its clock stops, so that freeing a large result is not timed."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = action()
        best = min(best, time.perf_counter() - start)
        del result
    return best
