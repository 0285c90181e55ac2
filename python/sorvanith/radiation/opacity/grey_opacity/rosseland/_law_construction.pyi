from typing import Any

def install(
    kind: str,
    cls: type,
    base: type,
    state_slot: Any,
    names: tuple[str, ...],
    defaults: tuple[float, ...],
    coefficients: tuple[float, ...],
    rules: tuple[str, ...],
    /,
) -> None: ...
def build(cls: type, /, *parameters: float) -> Any: ...
