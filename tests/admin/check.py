"""Reads what the admin tests produce with real parsers and prints it in a
normal form the C++ side compares.

  check.py metrics FILE  parses a Prometheus text exposition with
                         prometheus_client's text_string_to_metric_families;
                         prints "family type" lines, then one
                         "name{k="v",...} value" line per sample (labels
                         sorted, values as repr(float)).
  check.py json FILE     parses every line as one JSON object; prints each
                         object back with sorted keys and ASCII escapes.
Exits 1 with the parser's complaint when the input does not parse.
"""
import json
import sys


def metrics(text):
    from prometheus_client.parser import text_string_to_metric_families
    out = []
    for fam in text_string_to_metric_families(text):
        out.append("# %s %s" % (fam.name, fam.type))
        for s in fam.samples:
            labels = ",".join('%s=%s' % (k, json.dumps(v)) for k, v in sorted(s.labels.items()))
            out.append("%s{%s} %r" % (s.name, labels, float(s.value)))
    return out


def lines(text):
    out = []
    for n, line in enumerate(text.split("\n")):
        if line == "" and n == len(text.split("\n")) - 1:
            continue
        obj = json.loads(line)
        if not isinstance(obj, dict):
            raise ValueError("line %d is not an object" % (n + 1))
        out.append(json.dumps(obj, sort_keys=True))
    return out


def main():
    kind, path = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        text = f.read().decode("utf-8")  # fails on bytes that are not UTF-8
    try:
        out = metrics(text) if kind == "metrics" else lines(text)
    except Exception as e:  # the parser's own complaint, on one line
        print("%s: %s" % (type(e).__name__, e))
        return 1
    sys.stdout.write("".join(l + "\n" for l in out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
