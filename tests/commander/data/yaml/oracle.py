"""PyYAML as the reference for our YAML reader and writer.

Usage: oracle.py REQUESTS.json RESULTS.json
Each request is {"op": "load", "text": ...} or {"op": "dump", "value": CANON}.
CANON is a tagged JSON form of plain data: ["null"], ["bool", b], ["int", "digits"],
["float", "repr"], ["str", s], ["list", [...]], ["map", [[key, value], ...]].
Loading keeps dates and timestamps as their text (after PyYAML has checked them), the way the
application models them; everything else is plain safe_load.
"""
import json
import math
import sys

import yaml


class TextDateLoader(yaml.SafeLoader):
    pass


def _timestamp_as_text(loader, node):
    yaml.SafeLoader.construct_yaml_timestamp(loader, node)  # raises on an impossible date
    return loader.construct_scalar(node)


TextDateLoader.add_constructor('tag:yaml.org,2002:timestamp', _timestamp_as_text)


def to_canon(obj, depth=0):
    if depth > 1000:
        raise ValueError('too deep (recursive data?)')
    if obj is None:
        return ['null']
    if isinstance(obj, bool):
        return ['bool', obj]
    if isinstance(obj, int):
        return ['int', str(obj)]
    if isinstance(obj, float):
        return ['float', repr(obj)]
    if isinstance(obj, str):
        return ['str', obj]
    if isinstance(obj, list):
        return ['list', [to_canon(x, depth + 1) for x in obj]]
    if isinstance(obj, dict):
        return ['map', [[to_canon(k, depth + 1), to_canon(v, depth + 1)] for k, v in obj.items()]]
    return ['other', type(obj).__name__]


def from_canon(c):
    kind = c[0]
    if kind == 'null':
        return None
    if kind == 'bool':
        return bool(c[1])
    if kind == 'int':
        return int(c[1])
    if kind == 'float':
        return float(c[1])
    if kind == 'str':
        return c[1]
    if kind == 'list':
        return [from_canon(x) for x in c[1]]
    if kind == 'map':
        return {from_canon(k): from_canon(v) for k, v in c[1]}
    raise ValueError(kind)


def main():
    with open(sys.argv[1], encoding='utf-8') as f:
        requests = json.load(f)
    results = []
    for req in requests:
        try:
            if req['op'] == 'load':
                results.append({'ok': to_canon(yaml.load(req['text'], Loader=TextDateLoader))})
            elif req['op'] == 'safe_load':
                results.append({'ok': to_canon(yaml.safe_load(req['text']))})
            else:
                text = yaml.safe_dump(from_canon(req['value']), default_flow_style=False,
                                      sort_keys=False, allow_unicode=True)
                results.append({'text': text})
        except Exception as exc:  # every refusal counts, not only YAMLError
            results.append({'error': '%s: %s' % (type(exc).__name__, exc)})
    with open(sys.argv[2], 'w', encoding='utf-8') as f:
        json.dump(results, f, ensure_ascii=True)


main()
