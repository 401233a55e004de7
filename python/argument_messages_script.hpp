// The Python text that gives the estimators' calls readable argument errors.
//
// pybind11 answers a call it cannot match with every overload's full
// signature. When it refuses a call's arguments, explain() binds them to the
// rendered signatures itself and names the keyword or value at fault (the
// nearest keyword for a misspelt one); a refusal it cannot explain gives None
// and stays as pybind11 raised it. The script defines functions only.
#pragma once

namespace rf {

inline constexpr const char kArgumentMessagesScript[] = R"KAVPY(
import difflib
import functools
import operator
import os

INT32_MIN, INT32_MAX = -2**31, 2**31 - 1
DISPATCH_ERRORS = ("incompatible function arguments", "incompatible constructor arguments")


def split_top_level(text):
    parts, depth, quote, start = [], 0, None, 0
    for i, ch in enumerate(text):
        if quote:
            if ch == quote:
                quote = None
        elif ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def parameters(line, name):
    """[(name, type text, has a default)] of one rendered signature, self excluded."""
    head = line[len(name) + 1:]
    depth = 1
    for end, ch in enumerate(head):
        depth += ch == "("
        depth -= ch == ")"
        if depth == 0:
            break
    out = []
    for part in split_top_level(head[:end]):
        if part in ("/", "*"):
            continue
        declared, _, default = part.partition(" = ")
        param, _, hint = declared.partition(": ")
        if param.strip() != "self":
            out.append((param.strip(), hint.strip(), bool(default)))
    return out


def overloads(doc, name):
    """The parameter list of every overload pybind11 rendered into doc."""
    lines = [ln.strip() for ln in (doc or "").splitlines()]
    numbered = [ln.split(". ", 1)[1] for ln in lines if ln[:1].isdigit() and f". {name}(" in ln]
    rendered = numbered or [ln for ln in lines[:1] if ln.startswith(name + "(")]
    return [parameters(ln, name) for ln in rendered]


def is_keyword_name(param):
    # Unnamed parameters render as arg0, arg1, ... and take no keyword.
    return not (param.startswith("arg") and param[3:].isdigit())


def kind_of(hint):
    # A float parameter renders as SupportsFloat | SupportsIndex: floats first.
    if "SupportsFloat" in hint or hint == "float":
        return "float"
    if "SupportsInt" in hint or "SupportsIndex" in hint or hint == "int":
        return "int"
    if "os.PathLike" in hint:
        return "path"
    return hint if hint in ("bool", "str") else None


def kind_text(value):
    name = type(value).__name__
    return ("an " if name[:1] in "aeiou" else "a ") + name


def value_problem(call, param, hint, value):
    """The error a value of this parameter draws, or None when it would pass."""
    kind = kind_of(hint)
    shown = f"{call}: {param}={value!r}"
    if kind == "int":
        if isinstance(value, float) and value.is_integer():
            return TypeError(f"{shown} is a float; {param} takes an int (write {param}={int(value)})")
        try:
            number = operator.index(value)
        except TypeError:
            return TypeError(f"{shown} is {kind_text(value)}; {param} takes an int")
        if not INT32_MIN <= number <= INT32_MAX:
            return ValueError(f"{shown} is out of range; {param} takes an int from {INT32_MIN} to {INT32_MAX}")
    elif kind == "float":
        # A hook that gives the wrong type (a __float__ returning text) is a
        # wrong type too; any other error of a hook was raised by the call.
        try:
            float(value) if hasattr(type(value), "__float__") else operator.index(value)
        except TypeError:
            return TypeError(f"{shown} is {kind_text(value)}; {param} takes a float")
    elif kind == "bool":
        if value is not None and not hasattr(type(value), "__bool__"):
            return TypeError(f"{shown} is {kind_text(value)}; {param} takes True or False")
        try:
            bool(value)
        except TypeError:
            return TypeError(f"{shown} is {kind_text(value)}; {param} takes True or False")
    elif kind == "str":
        if not isinstance(value, (str, bytes)):
            return TypeError(f"{shown} is {kind_text(value)}; {param} takes a str")
    elif kind == "path":
        try:
            os.fspath(value)
        except TypeError:
            return TypeError(f"{shown} is {kind_text(value)}; {param} takes a path (a str, bytes or os.PathLike)")
    return None


def binding_problem(call, params, args, kwargs):
    """Binds the arguments to one overload: (error or None, {name: (type text, value)})."""
    if len(args) > len(params):
        return TypeError(f"{call} takes at most {len(params)} positional arguments ({len(args)} given)"), {}
    bound = {p: (hint, v) for (p, hint, _), v in zip(params, args)}
    hints = {p: hint for p, hint, _ in params if is_keyword_name(p)}
    for key, value in kwargs.items():
        if key in bound:
            return TypeError(f"{call} got multiple values for argument {key!r}"), {}
        if key not in hints:
            return TypeError(f"{call} got an unexpected keyword argument {key!r}"), {}
        bound[key] = (hints[key], value)
    for place, (param, _, has_default) in enumerate(params):
        if param not in bound and not has_default:
            which = repr(param) if is_keyword_name(param) else f"number {place + 1}"
            return TypeError(f"{call} is missing its required argument {which}"), {}
    return None, bound


def explain(error, call, signatures, args, kwargs):
    """A clearer error for arguments pybind11 refused, or None when none is found."""
    if not any(text in str(error) for text in DISPATCH_ERRORS):
        return None
    keywords = list(dict.fromkeys(p for params in signatures for p, _, _ in params if is_keyword_name(p)))
    for key in kwargs:
        if key not in keywords:
            near = difflib.get_close_matches(key, keywords, n=1)
            if near:
                hint = f"did you mean {near[0]!r}?"
            else:
                hint = "it takes " + (", ".join(keywords) if keywords else "no keyword arguments")
            return TypeError(f"{call} got an unexpected keyword argument {key!r}; {hint}")
    first_error = None
    for params in signatures:
        error, bound = binding_problem(call, params, args, kwargs)
        if error is None:
            for param, (hint, value) in bound.items():
                error = value_problem(call, param, hint, value)
                if error is not None:
                    break
            else:
                # This overload takes the values as far as can be told here.
                return None
        first_error = first_error or error
    return first_error
)KAVPY";

}  // namespace rf
