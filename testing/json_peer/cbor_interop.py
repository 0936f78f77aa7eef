"""Checks corvane's CBOR codec against cbor2, an independent implementation.

  cbor_interop.py <cases.jsonl> <answers.jsonl>

Each input line is {"json": <JSON text>, "ours": <hex of our encoding>}. For
each, cbor2 must decode our bytes to exactly the value the JSON text holds
(ints stay ints, floats stay floats), and the answer line carries cbor2's own
encoding of that value for our decoder. Further answer lines carry items that
cbor2 writes and our reader must refuse, with the expected error text.
Exits non-zero, naming the case, when cbor2 disagrees.
"""
import json
import sys

import cbor2


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


def main():
    cases, answers = sys.argv[1], sys.argv[2]
    failures = []
    out = []
    with open(cases, encoding="utf-8") as f:
        for line in f:
            case = json.loads(line)
            expected = json.loads(case["json"])
            try:
                theirs = cbor2.loads(bytes.fromhex(case["ours"]))
            except Exception as e:  # noqa: BLE001 - report any refusal
                failures.append(f"{case['json']}: cbor2 refused our bytes: {e}")
                continue
            if not same(theirs, expected):
                failures.append(f"{case['json']}: cbor2 read {theirs!r}")
            out.append({"json": case["json"], "theirs": cbor2.dumps(expected).hex()})

    refused = [
        (b"\x01\x02", "unsupported type"),                  # byte string
        (cbor2.CBORTag(1, 0), "unsupported type"),           # tag
        (cbor2.undefined, "unsupported type"),
        (cbor2.CBORSimpleValue(16), "unsupported type"),
    ]
    for value, error in refused:
        out.append({"refused": cbor2.dumps(value).hex(), "error": error})
    # Shortest float forms, as cbor2 writes them in canonical mode.
    out.append({"refused": cbor2.dumps(1.5, canonical=True).hex(), "error": "unsupported type"})
    out.append({"refused": cbor2.dumps(100000.5, canonical=True).hex(),
                "error": "unsupported type"})
    out.append({"refused": cbor2.dumps({1: "a"}).hex(), "error": "object key should be string"})
    out.append({"refused": cbor2.dumps(-2 ** 64).hex(), "error": "negative integer out of range"})

    with open(answers, "w", encoding="utf-8") as f:
        for item in out:
            f.write(json.dumps(item) + "\n")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
