#!/usr/bin/env python3
"""validate_json.py SCHEMA [INSTANCE...] checks that the JSON file SCHEMA is a JSON Schema of
draft 2020-12 (against that draft's metaschema), then checks each JSON file INSTANCE against
SCHEMA and prints one line for it: "INSTANCE: valid", or "INSTANCE: invalid: " and the first
error found (where it is, then what is wrong). The exit status is 0 when every file could be
read, whatever the verdicts; 1 when SCHEMA does not fit the metaschema; 2 when a file cannot be
read as JSON.

It uses python3-jsonschema (Draft202012Validator); the tests run it to hold the schema of
gateway-check --schema against the files that gateway-check accepts and refuses."""

import json
import sys

import jsonschema


def read(path):
    try:
        with open(path, encoding="utf-8") as file:
            return json.load(file)
    except (OSError, ValueError) as error:
        print(f"{path}: cannot be read as JSON: {error}", file=sys.stderr)
        sys.exit(2)


def main(arguments):
    if not arguments:
        print("usage: validate_json.py SCHEMA [INSTANCE...]", file=sys.stderr)
        return 2
    schema = read(arguments[0])
    try:
        jsonschema.Draft202012Validator.check_schema(schema)
    except jsonschema.exceptions.SchemaError as error:
        print(f"{arguments[0]}: not a JSON Schema of draft 2020-12: {error.message}",
              file=sys.stderr)
        return 1
    validator = jsonschema.Draft202012Validator(schema)
    for path in arguments[1:]:
        error = jsonschema.exceptions.best_match(validator.iter_errors(read(path)))
        if error is None:
            print(f"{path}: valid")
        else:
            where = "/".join(str(part) for part in error.absolute_path)
            print(f"{path}: invalid: /{where}: {error.message}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
