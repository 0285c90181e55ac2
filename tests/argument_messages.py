"""The argument errors of the runtime's binding, as users read them.

Every module of the package binds its entry points' arguments through the
same runtime, so these texts are the same for each; the tests fill them in
from here rather than spelling them out.
"""


def unexpected_keyword(function, key):
    return f"{function}() got an unexpected keyword argument '{key}'"


def multiple_values(function, key):
    return f"{function}() got multiple values for keyword argument '{key}'"


def positional_count(function, qualifier, expected, given):
    """qualifier: "exactly", "at least" or "at most"."""
    suffix = "" if expected == 1 else "s"
    return f"{function}() takes {qualifier} {expected} positional argument{suffix} ({given} given)"


def needs_an_argument(function):
    """A module-level method function called without its object."""
    return f"{function}() needs an argument"
