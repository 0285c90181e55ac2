"""The tests of tests/law_module/ run for every law module of the package:
`law` is each row of tests/law_modules.py in turn."""

import pytest
from law_modules import LAW_MODULES


@pytest.fixture(params=LAW_MODULES.values(), ids=LAW_MODULES.keys())
def law(request):
    return request.param
