#!/usr/bin/env python3
"""The layer rule of scripts/check-includes, case by case, and a planted tree.

check_includes_test.py PATH_OF_CHECK_INCLUDES
"""

import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "check-includes")


def load_script():
    loader = importlib.machinery.SourceFileLoader("check_includes", SCRIPT)
    spec = importlib.util.spec_from_loader("check_includes", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


check = load_script()
ORDER = ["sys", "oslog", "dispatch", "zelq", "brisveld", "kestrom", "calyxon", "qorrin"]


class Rule(unittest.TestCase):
    def test_include_lines(self):
        # (including file, line, the message or None when allowed)
        cases = [
            ("core/A.cpp", '#include "core/B.h"', None),
            ("core/A.cpp", '#include "platform/calyxon/KvBinary.h"', None),
            ("core/A.cpp", '#include "service/Preferences.h"',
             "core/A.cpp:7: core may not include service/Preferences.h (core uses only platform)"),
            ("core/A.cpp", '#include "cli/Options.h"',
             "core/A.cpp:7: core may not include cli/Options.h (core uses only platform)"),
            ("core/A.cpp", '#include "tests/support/TestSupport.h"',
             "core/A.cpp:7: core may not include tests/support/TestSupport.h (core uses only platform)"),
            ("cli/A.cpp", '#include "service/Preferences.h"', None),
            ("cli/A.cpp", '#include "textreport/LineReader.h"', None),
            ("cli/A.cpp", '#include "platform/zelq/Bootstrap.h"', None),
            ("service/A.cpp", '#include "microkestrom/M.h"', None),
            ("service/A.cpp", '#include "textreport/LineReader.h"',
             "service/A.cpp:7: service may not include textreport/LineReader.h "
             "(service uses only microkestrom, core, platform)"),
            ("textreport/A.cpp", '#include "service/Preferences.h"',
             "textreport/A.cpp:7: textreport may not include service/Preferences.h "
             "(textreport uses only core, platform)"),
            ("microkestrom/A.cpp", '#include "service/S.h"',
             "microkestrom/A.cpp:7: microkestrom may not include service/S.h "
             "(microkestrom uses only core, platform)"),
            ("tokenry/A.cpp", '#include "platform/sys/Status.h"', None),
            ("tokenry/A.cpp", '#include "core/Log.h"',
             "tokenry/A.cpp:7: tokenry may not include core/Log.h (tokenry uses only platform)"),
            ("diagext/A.cpp", '#include "cli/Options.h"',
             "diagext/A.cpp:7: diagext may not include cli/Options.h (diagext uses only platform)"),
            ("platform/calyxon/A.cpp", '#include "platform/kestrom/Telvar.h"', None),
            ("platform/calyxon/A.cpp", '#include "platform/calyxon/KvBinary.h"', None),
            ("platform/kestrom/A.cpp", '#include "platform/calyxon/KvBinary.h"',
             "platform/kestrom/A.cpp:7: platform/kestrom may not include platform/calyxon/KvBinary.h "
             "(platform/kestrom uses only platform/sys, platform/oslog, platform/dispatch, platform/zelq, "
             "platform/brisveld)"),
            ("platform/sys/A.cpp", '#include "platform/oslog/Log.h"',
             "platform/sys/A.cpp:7: platform/sys may not include platform/oslog/Log.h "
             "(platform/sys uses no other folder)"),
            ("platform/sys/A.cpp", '#include "core/Log.h"',
             "platform/sys/A.cpp:7: platform/sys may not include core/Log.h (platform/sys uses no other folder)"),
            ("platform/calyxon/fuzz/F.cpp", '#include "platform/calyxon/KvJson.h"', None),
            ("platform/unlisted/A.cpp", '#include "platform/sys/Status.h"',
             "platform/unlisted/A.cpp:7: platform/unlisted may not include platform/sys/Status.h "
             "(platform/unlisted is not a layer listed in platform/CMakeLists.txt)"),
            ("core/A.cpp", '#include "platform/unlisted/U.h"',
             "core/A.cpp:7: core may not include platform/unlisted/U.h (core uses only platform)"),
            # Beside the including file, whatever the spelling.
            ("textreport/LineReader.h", '#include "LineReader-inl.h"', None),
            ("core/A.cpp", '#include "../service/Preferences.h"',
             "core/A.cpp:7: core may not include service/Preferences.h (core uses only platform)"),
            ("core/A.cpp", '  #  include   "service/Preferences.h"  // spaced',
             "core/A.cpp:7: core may not include service/Preferences.h (core uses only platform)"),
            # Not ours to judge.
            ("core/A.cpp", "#include <service/Preferences.h>", None),
            ("core/A.cpp", '#include "gtest/gtest.h"', None),
            ("core/A.cpp", '// #include "service/Preferences.h"', None),
            ("tests/unit/core/A_test.cpp", '#include "cli/Options.h"', None),
            ("bench/x/B.cpp", '#include "service/Preferences.h"', None),
        ]
        for including_file, line, expected in cases:
            with self.subTest(file=including_file, line=line):
                self.assertEqual(check.check_line(including_file, 7, line, ORDER), expected)


class Tree(unittest.TestCase):
    """The whole script on a small tree, as scripts/test and CTest run it."""

    def plant(self, root, files):
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)

    def run_check(self, files):
        with tempfile.TemporaryDirectory() as root:
            base = {
                "platform/CMakeLists.txt": "foreach(layer sys oslog kestrom calyxon)\n  add_subdirectory(${layer})\n"
                                           "endforeach()\n",
                "core/Log.h": '#pragma once\n#include "platform/oslog/OsLog.h"\n',
                "platform/calyxon/KvBinary.cpp": '#include "platform/calyxon/KvBinary.h"\n'
                                                 '#include "platform/kestrom/Images.h"\n',
                "tests/unit/core/Log_test.cpp": '#include "cli/Options.h"\n',
            }
            base.update(files)
            self.plant(root, base)
            result = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
            return result.returncode, result.stderr

    def test_a_tree_that_keeps_the_layers_passes(self):
        self.assertEqual(self.run_check({}), (0, ""))

    def test_a_planted_back_edge_fails_naming_file_line_and_rule(self):
        status, output = self.run_check({
            "core/HvSampleProvider.cpp": '#include "core/HvSampleProvider.h"\n\n#include "service/Preferences.h"\n',
            "platform/kestrom/Images.cpp": '#include "platform/sys/Status.h"\n#include "platform/calyxon/KvUuid.h"\n',
        })
        self.assertEqual(status, 1)
        self.assertEqual(output.splitlines(), [
            "core/HvSampleProvider.cpp:3: core may not include service/Preferences.h (core uses only platform)",
            "platform/kestrom/Images.cpp:2: platform/kestrom may not include platform/calyxon/KvUuid.h "
            "(platform/kestrom uses only platform/sys, platform/oslog)",
        ])

    def test_a_tree_without_the_platform_order_is_refused(self):
        status, output = self.run_check({"platform/CMakeLists.txt": "add_subdirectory(sys)\n"})
        self.assertEqual(status, 2)
        self.assertIn("no foreach(layer ...) list", output)


if __name__ == "__main__":
    unittest.main()
