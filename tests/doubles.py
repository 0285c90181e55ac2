"""Test doubles shared by tests/ and tests/reliability/: arguments and keys
that convert, hash or compare the way a test needs.  One name per behaviour;
every double that raises raises DoubleError, naming the method."""


class DoubleError(Exception):
    """Raised by the misbehaving doubles below."""


# --- numbers -----------------------------------------------------------------


class FloatLike:
    """Converts through __float__."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class IndexLike:
    """Converts through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatSub(float):
    pass


class IntSub(int):
    pass


class RaisingFloat:
    def __float__(self):
        raise DoubleError("__float__")


class RaisingIndex:
    def __index__(self):
        raise DoubleError("__index__")


class FloatReturnsStr:
    def __float__(self):
        return "2"


class RaisingBool:
    def __bool__(self):
        raise DoubleError("__bool__")


# --- keyword names -------------------------------------------------------------


class StrSub(str):
    """A str subclass: keywords of this type are matched by rich comparison."""


class OwnHashStr(str):
    """Equal to a parameter name, but hashed apart from it: no lookup finds it."""

    def __hash__(self):
        return 12345

    __eq__ = str.__eq__


class EqualToAllStr(str):
    """Hashed like str, but equal to every parameter name."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return True


class RaisingEqStr(str):
    """Hashed like str; every comparison raises."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise DoubleError("__eq__")


class EqRaisingBoolStr(str):
    """Hashed like str; a comparison gives an object whose truth raises."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return RaisingBool()


class CollidingRaisingStr(str):
    """Hashed like "kappa0" whatever its text, so that it meets that name in
    a dictionary; then refuses to be compared."""

    def __hash__(self):
        return hash("kappa0")

    def __eq__(self, other):
        raise DoubleError("__eq__")
