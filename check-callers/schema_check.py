# SPDX-License-Identifier: Apache-2.0
"""Checks a JSON document against a JSON Schema, standard library only.

Only the part of JSON Schema that check-callers' schema uses is understood: type, enum,
const, required, properties, additionalProperties, items, minimum, oneOf, $ref into the
document's own $defs. A keyword outside that part is an error, so the schema cannot use one
that is silently ignored here.
"""

import json

KNOWN = {"$schema", "$id", "$defs", "$ref", "title", "description", "type", "enum", "const",
         "required", "properties", "additionalProperties", "items", "minimum", "oneOf"}

TYPES = {
    "object": lambda v: isinstance(v, dict),
    "array": lambda v: isinstance(v, list),
    "string": lambda v: isinstance(v, str),
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
    "boolean": lambda v: isinstance(v, bool),
    "null": lambda v: v is None,
}


class Invalid(Exception):
    """The document breaks the schema; the message names the place (a JSON pointer)."""


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def validate(document, schema):
    """Raises Invalid at the first place where document breaks schema."""
    _check(document, schema, schema, "")


def _resolve(node, root):
    reference = node["$ref"]
    prefix = "#/$defs/"
    if not reference.startswith(prefix) or reference[len(prefix):] not in root.get("$defs", {}):
        raise Invalid("schema: unknown $ref %r" % reference)
    return root["$defs"][reference[len(prefix):]]


def _check(value, node, root, where):
    unknown = set(node) - KNOWN
    if unknown:
        raise Invalid("schema at %s: keywords not understood: %s" % (
                where or "/", ", ".join(sorted(unknown))))
    if "$ref" in node:
        _check(value, _resolve(node, root), root, where)
    if "type" in node:
        types = node["type"] if isinstance(node["type"], list) else [node["type"]]
        if not any(TYPES[t](value) for t in types):
            raise Invalid("%s: %s is not of type %s" % (where or "/", _short(value),
                                                        " or ".join(types)))
    if "const" in node and value != node["const"]:
        raise Invalid("%s: %s is not %s" % (where or "/", _short(value), _short(node["const"])))
    if "enum" in node and value not in node["enum"]:
        raise Invalid("%s: %s is not one of %s" % (where or "/", _short(value),
                                                   ", ".join(map(_short, node["enum"]))))
    if "minimum" in node and TYPES["number"](value) and value < node["minimum"]:
        raise Invalid("%s: %s is less than %s" % (where or "/", value, node["minimum"]))
    if "oneOf" in node:
        (passing, failures) = ([], [])
        for (i, choice) in enumerate(node["oneOf"]):
            try:
                _check(value, choice, root, where)
                passing.append(i)
            except Invalid as error:
                failures.append(str(error))
        if not passing:  # each form's own fault says where the value breaks it
            raise Invalid("%s matches none of the %d forms: %s" % (
                    where or "/", len(node["oneOf"]), "; ".join(failures)))
        if len(passing) > 1:
            raise Invalid("%s: %s matches %d of the %d forms, not one" % (
                    where or "/", _short(value), len(passing), len(node["oneOf"])))
    if isinstance(value, dict):
        _check_object(value, node, root, where)
    if isinstance(value, list) and "items" in node:
        for (i, item) in enumerate(value):
            _check(item, node["items"], root, "%s/%d" % (where, i))


def _check_object(value, node, root, where):
    for name in node.get("required", ()):
        if name not in value:
            raise Invalid("%s: no %r" % (where or "/", name))
    properties = node.get("properties", {})
    extra = node.get("additionalProperties", True)
    for (name, item) in value.items():
        place = "%s/%s" % (where, name)
        if name in properties:
            _check(item, properties[name], root, place)
        elif extra is False:
            raise Invalid("%s: not a field of the schema" % place)
        elif isinstance(extra, dict):
            _check(item, extra, root, place)


def _short(value):
    text = json.dumps(value)
    return text if len(text) <= 60 else text[:57] + "..."
