"""The _kramers_es module's own docstring: its content and order."""

import sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es as kramers_es


def test_docstring_content_and_order():
    doc = kramers_es.__doc__
    assert doc.startswith("\n") and doc.endswith("\n")
    title = doc.strip().splitlines()[0]
    assert "Kramers" in title and "electron-scattering" in title and "opacity" in title
    notes = "Implementation notes\n" + "-" * len("Implementation notes") + "\n"
    ordered = [
        ":class:`C_KramersESOpacity`",
        ".. math::",
        ":class:`KramersFFESOpacity`",
        ":class:`KramersBFESOpacity`",
        ":class:`KramersESOpacity`",
        "``kappa0``",
        notes,
        "_log_opacity",
        ".. math::",
        "chain rule",
        ".. math::",
        "-3.5",
    ]
    position = 0
    for text in ordered:
        position = doc.index(text, position) + len(text)
    assert doc.count(".. math::") == 3
    assert "Thomson" in doc and "overflow" in doc and "cancellation" in doc
