"""The protocol's schema, as the ACP package (`agent-client-protocol`, from PyPI) publishes it:
its `acp.schema` models are generated from the protocol's JSON Schema. `validate(name, value)`
checks a JSON value (a request's params, a response's result, an update) against the
definition `name`, strictly (JSON types as written, no coercion), and raises AssertionError with
the schema's complaints.

The package comes with the test tools (scripts/setup.sh). Where it cannot be imported the
checks that need it are skipped, with the reason, except in CI, where they fail.
"""

from __future__ import annotations

import json
import os
from typing import Any

import pytest

# Our names of definitions that the package's models split by the value's type.
_ALTERNATIVES = {
    "SetSessionConfigOptionRequest": ("SetSessionConfigOptionSelectRequest", "SetSessionConfigOptionBooleanRequest"),
}


def schema_module() -> Any:
    """The `acp.schema` module, or a skip (a failure in CI) saying why it is not there."""
    try:
        import acp.schema as schema
    except ImportError as exc:
        reason = f"the ACP package is not installed (scripts/setup.sh installs it): {exc}"
        if os.environ.get("CI"):
            pytest.fail(reason)
        pytest.skip(reason)
    return schema


def validate(name: str, value: Any) -> None:
    schema = schema_module()
    errors = []
    for model_name in _ALTERNATIVES.get(name, (name,)):
        model = getattr(schema, model_name, None)
        assert model is not None, f"the ACP package has no definition {model_name}"
        try:
            model.model_validate_json(json.dumps(value), strict=True)
            return
        except ValueError as exc:  # pydantic's ValidationError
            errors.append(str(exc))
    raise AssertionError(f"{name}: {' / '.join(errors)} in {value!r}")


def is_valid(name: str, value: Any) -> bool:
    try:
        validate(name, value)
    except AssertionError:
        return False
    return True
