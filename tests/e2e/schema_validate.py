#!/usr/bin/env python3
"""Checks trovant's contract schemas with a validator that is not ours.

Usage: schema_validate.py MANIFEST

MANIFEST is a JSON file:
  {"schemas": {"<name>": "<schema file>", ...},
   "instances": [{"schema": "<name>", "file": "<instance file>", "valid": true}, ...]}
Relative file names are taken from the manifest's directory. Every schema must
be a valid draft-07 schema; every instance must validate (or, with "valid":
false, must not). Prints one line per check and a closing count; exits 1 on
any failure and 2 when the manifest cannot be used.
"""
import json
import os
import sys

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed", file=sys.stderr)
    sys.exit(2)


def load(base, name):
    with open(os.path.join(base, name), encoding="utf-8") as f:
        return json.load(f)


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    base = os.path.dirname(os.path.abspath(argv[1]))
    manifest = load(base, os.path.basename(argv[1]))
    passed = failed = 0
    schemas = {}
    for name, file in manifest["schemas"].items():
        schema = load(base, file)
        try:
            jsonschema.Draft7Validator.check_schema(schema)
        except jsonschema.exceptions.SchemaError as e:
            print(f"FAIL schema {name}: not a valid draft-07 schema: {e.message}")
            failed += 1
            continue
        if schema.get("$schema") != "http://json-schema.org/draft-07/schema#":
            print(f"FAIL schema {name}: $schema is {schema.get('$schema')!r}")
            failed += 1
            continue
        schemas[name] = jsonschema.Draft7Validator(schema)
        print(f"ok   schema {name}")
        passed += 1
    for item in manifest["instances"]:
        label = f"{item['schema']} <- {item['file']}"
        validator = schemas.get(item["schema"])
        if validator is None:
            print(f"FAIL {label}: no usable schema {item['schema']!r}")
            failed += 1
            continue
        errors = sorted(validator.iter_errors(load(base, item["file"])), key=lambda e: list(e.path))
        want_valid = item.get("valid", True)
        if want_valid and errors:
            first = errors[0]
            where = "/".join(str(p) for p in first.path)
            print(f"FAIL {label}: /{where}: {first.message}")
            failed += 1
        elif not want_valid and not errors:
            print(f"FAIL {label}: validated, but must not")
            failed += 1
        else:
            print(f"ok   {label}" + ("" if want_valid else " (refused as expected)"))
            passed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
