"""XML variant blocks decode into plain Python values."""
import pytest

from vxq._xml import parse_xml_block


def _doc(inner, root=b'variant version="1.0"'):
    return b'<?xml version="1.0" encoding="UTF-8"?><' + root + b">" + inner + b"</variant>"


@pytest.mark.parametrize("element, expected", [
    (b'<x runtype="qx_uint32" value="7"/>', 7),
    (b'<x runtype="qx_int32" value="-12"/>', -12),
    (b'<x runtype="qx_uint64" value="18446744073709551615"/>', 2**64 - 1),
    (b'<x runtype="qx_int32" value="junk"/>', 0),
    (b'<x runtype="double" value="0.100000000000000"/>', 0.1),
    (b'<x runtype="double" value="2.5e3xyz"/>', 2500.0),
    (b'<x runtype="bool" value="true"/>', True),
    (b'<x runtype="bool" value="TRUE"/>', False),
    (b'<x value="a&#x0022;b&#x003C;c&amp;#x000a;"/>', 'a"b<c\n'),
    (b'<x runtype="CQxStringW" value="caf\xc3\xa9"/>', "caf\u00e9"),
    (b'<x runtype="CQxByteArray" value="AAEC/w=="/>', b"\x00\x01\x02\xff"),
    (b'<x runtype="CQxByteArray" value="not base64!"/>', b""),
    (b'<x runtype="unknown"/>', None),
    (b'<x runtype="CQxListVariant"></x>', {}),
])
def test_scalar_values(element, expected):
    assert parse_xml_block(_doc(element)) == expected


def test_nested_lists_and_records_become_dicts():
    block = _doc(b'<Item runtype="CQxListVariant">'
                 b'<a runtype="qx_int32" value="1"/>'
                 b'<no_name runtype="double" value="2.5"/>'
                 b'<p runtype="RQxDPoint"><x runtype="double" value="1"/><y runtype="double" value="2"/></p>'
                 b'<deep runtype="CQxListVariant"><deeper runtype="CQxListVariant">'
                 b'<s value="v"/></deeper></deep>'
                 b'<scalar runtype="qx_int32" value="4"><ignored runtype="qx_int32" value="5"/></scalar>'
                 b'</Item><second runtype="qx_int32" value="9"/>')
    assert parse_xml_block(block) == {
        "a": 1, "i0000000001": 2.5, "p": {"x": 1.0, "y": 2.0},
        "deep": {"deeper": {"s": "v"}}, "scalar": 4,
    }


def test_root_names_are_case_insensitive_and_utf16_is_detected():
    assert parse_xml_block(b'<Variant VERSION="1.0"><x runtype="qx_int32" value="3"/></Variant>') == 3
    text = '<?xml version="1.0" encoding="UTF-16"?><variant version="1.0"><x value="\u00e9"/></variant>'
    assert parse_xml_block(text.encode("utf-16")) == "\u00e9"


@pytest.mark.parametrize("block", [
    b"",
    b"not xml at all",
    b'<variant version="2.0"><x runtype="qx_int32" value="3"/></variant>',
    b'<other version="1.0"><x runtype="qx_int32" value="3"/></other>',
    b'<variant version="1.0"></variant>',
    b'<variant version="1.0"><x runtype="CQxListVariant"><y/></x>',
    b'<variant version="1.0"><x runtype="CQxListVariant">' + b"<y>" * 5000,
])
def test_damaged_blocks_raise_value_error(block):
    with pytest.raises(ValueError):
        parse_xml_block(block)


def test_deep_nesting_does_not_recurse():
    depth = 20000
    block = _doc(b'<l runtype="CQxListVariant">' * depth + b"</l>" * depth)
    value = parse_xml_block(block)
    levels = 0
    while value:
        value = value["l"]
        levels += 1
    assert levels == depth - 1
