"""The Python half of bench_python (run by it): reads the devices it is given with quorixlib.

    bench_python_fleet.py ROUNDS SINGLE_CALLS HW:SW:HOST ...

Prints one JSON line: the time of each round of get_all over all devices from a pool of 16
threads; the median time of one get_all of the first device called from Python, and of the same
call made in C++ inside this process (quorixlib._quorixlib._time_get_all), taken in alternating
slices so that both see the same machine; and the binding's own part of a call, without the network.
"""
import json
import statistics
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import quorixlib
from quorixlib import _quorixlib


def main():
    rounds, single_calls = int(sys.argv[1]), int(sys.argv[2])
    devices = []
    for spec in sys.argv[3:]:
        hw, sw, host = spec.split(":", 2)
        devices.append(quorixlib.get_device(hw, sw, host))
    pool_rounds = []
    with ThreadPoolExecutor(max_workers=16) as pool:
        list(pool.map(lambda d: d.get_all(), devices))  # warm-up: threads and connections made
        for _ in range(rounds):
            started = time.perf_counter()
            states = list(pool.map(lambda d: d.get_all(), devices))
            pool_rounds.append(time.perf_counter() - started)
            assert len(states) == len(devices) and all(isinstance(s, dict) for s in states)
    one = devices[0]
    from_python, in_cpp = [], []
    slice_calls = 5
    for _ in range(max(1, single_calls // slice_calls)):
        for _ in range(slice_calls):
            started = time.perf_counter()
            one.get_all()
            from_python.append(time.perf_counter() - started)
        in_cpp += _quorixlib._time_get_all(one, slice_calls)
    # What the binding itself adds, without the network: a call through it (argument checks, the GIL
    # released and taken back, the object's lock; the `context` property converts a small dict), and
    # turning the device's get_all document into a dict.
    calls = []
    for _ in range(2000):
        started = time.perf_counter()
        one.context
        calls.append(time.perf_counter() - started)
    conversion = _quorixlib._time_conversion(one, 2000)
    print(json.dumps({"pool16": pool_rounds, "single_median": statistics.median(from_python),
                      "single_median_cpp_here": statistics.median(in_cpp), "keys": len(one.get_all()),
                      "class": type(one).__name__, "call_median": statistics.median(calls),
                      "conversion_median": statistics.median(conversion)}))


if __name__ == "__main__":
    main()
