"""The ctypes mirror of varnek.h against the header itself."""
import ctypes
import os
import re
import shutil
import subprocess

import pytest

from conftest import source_include_dir
from varnek import _native as n

STRUCTS = [n.VideoFrameDesc, n.AudioBufferDesc, n.HeaderMetadata, n.CVarnekLiveStats, n.CVarnekTrackStats,
           n.CVarnekStats]
C_NAMES = {n.CVarnekStats: "VarnekStats", n.CVarnekLiveStats: "VarnekLiveStats",
           n.CVarnekTrackStats: "VarnekTrackStats"}

needs_header = pytest.mark.skipif(source_include_dir() is None, reason="not run from the source tree")


@needs_header
def test_structures_match_the_c_compiler(tmp_path):
    cc = os.environ.get("CC") or shutil.which("cc")
    assert cc, "no C compiler to check the layouts with"
    lines = []
    for s in STRUCTS:
        c = C_NAMES.get(s, s.__name__)
        lines.append('printf("%s size %%zu\\n", sizeof(%s));' % (c, c))
        for name, _ in s._fields_:
            lines.append('printf("%s %s %%zu %%zu\\n", offsetof(%s, %s), sizeof(((%s*)0)->%s));'
                         % (c, name, c, name, c, name))
    src = tmp_path / "layout.c"
    src.write_text("#include <stddef.h>\n#include <stdio.h>\n#include <varnek/varnek.h>\n"
                   "int main(void) {\n%s\nreturn 0;\n}\n" % "\n".join(lines))
    exe = tmp_path / "layout"
    subprocess.run([cc, "-std=c11", "-I", str(source_include_dir()), str(src), "-o", str(exe)], check=True)
    got = subprocess.run([str(exe)], check=True, capture_output=True, text=True).stdout.splitlines()
    want = []
    for s in STRUCTS:
        c = C_NAMES.get(s, s.__name__)
        want.append("%s size %d" % (c, ctypes.sizeof(s)))
        for name, _ in s._fields_:
            f = getattr(s, name)
            want.append("%s %s %d %d" % (c, name, f.offset, f.size))
    assert got == want
    assert ctypes.sizeof(n.CVarnekStats) == n.STATS_SIZE_V4
    assert n.CVarnekStats.replay_held_ms.offset == n.STATS_SIZE_V1
    assert n.CVarnekStats.live_outputs.offset == n.STATS_SIZE_V2
    assert n.CVarnekStats.audio_tracks.offset == n.STATS_SIZE_V3


@needs_header
def test_error_names_and_categories_match_the_header():
    text = (source_include_dir() / "varnek" / "varnek.h").read_text()
    cats = {m[0]: int(m[1], 16) for m in re.findall(r"#define (VARNEK_CAT_\w+) 0x([0-9A-Fa-f]+)", text)}
    assert {v: k for k, v in cats.items()} == n.CATEGORIES
    named = {}
    for name, site, cat in re.findall(r"#define (VARNEK_ERR_\w+) VARNEK_RESULT\((\d+), (VARNEK_CAT_\w+)\)", text):
        named[n.result(int(site), cats[cat])] = name
    # Every name the package knows is the header's, with the header's value;
    # one the header added since reads as its site and category.
    assert {v: named.get(v) for v in n.ERROR_NAMES} == n.ERROR_NAMES
    # In this tree the table is whole (python/tools/update_error_names.py
    # writes it), so that no value of this build reads as a bare number.
    assert sorted(set(named.values()) - set(n.ERROR_NAMES.values())) == []
    # The decoding of a documented value, as the C macros do it.
    assert n.result_site(-0x18DB002) == 397 and n.result_category(-0x18DB002) == 0xB002
    assert n.result_name(n.result(397, 0xB002)) == "VARNEK_ERR_IMAGE_FORMAT"
    assert n.result_name(n.result(9999, 0x001F)) == "VARNEK_RESULT(9999, VARNEK_CAT_PCM_CONVERT)"
