"""Times search3 on a running stand-in: the median of a few runs of each query, in ms.

    /usr/bin/python3 bench/standin_search_bench.py http://127.0.0.1:4533 admin secret

(the stand-in seeded by standins/navidrome/seed.py, as in bench/library_bench.py)
"""

import statistics
import sys
import time
import urllib.parse
import urllib.request

QUERIES = ["quiet", "echo lost", "stone quiet summer", "velvet 12", "54321", "lost 777",
           "golden velvet quiet", "zzz", "the sun", "déjà"]


def main(base, user, password, runs=7):
    for query in QUERIES:
        params = urllib.parse.urlencode({"u": user, "p": password, "v": "1.16.1", "c": "bench",
                                         "f": "json", "query": query})
        url = f"{base}/rest/search3?{params}"
        urllib.request.urlopen(url).read()  # warm up
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            body = urllib.request.urlopen(url).read()
            times.append((time.perf_counter() - start) * 1000)
        print(f"{query!r:20} {statistics.median(times):7.1f} ms  {len(body):7d} bytes")


if __name__ == "__main__":
    main(*sys.argv[1:4])
