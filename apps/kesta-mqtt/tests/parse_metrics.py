#!/usr/bin/python3
"""Reads the gateway's /metrics text at a URL with the Prometheus client
library's own parser and prints what it understood: a line "family NAME
TYPE" for each family, then "sample NAME label=value,... VALUE" for each
sample, labels sorted. Exits 1 when the text does not parse."""
import sys
import urllib.request

from prometheus_client.parser import text_string_to_metric_families


def main():
    with urllib.request.urlopen(sys.argv[1], timeout=10) as reply:
        text = reply.read().decode("utf-8")
    try:
        for family in text_string_to_metric_families(text):
            print(f"family {family.name} {family.type}")
            for s in family.samples:
                labels = ",".join(f"{k}={v}" for k, v in sorted(s.labels.items()))
                print(f"sample {s.name} {labels} {s.value}")
    except ValueError as e:
        print(f"does not parse: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
