#!/usr/bin/env python3
"""The layer check on small trees under tests/fixtures/layering: a clean one passes, planted
upward, sibling, relative and camera-layer includes are each reported, a folder outside the
order and a forbidden header fail, and the rooms of a split layer keep their order. The
robot master's header is refused to the servers and the cloud link also when another header
brings it in: on a small tree made here and on a
copy of the project's own tree, which passes until such an include is planted in it."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
CHECK = os.path.join(TOP, "scripts", "check_layers.py")
TREES = os.path.join(TOP, "tests", "fixtures", "layering")


PORT_ONLY = "(the servers and the cloud link reach the controller only through its port)"


def run_check(tree, *extra):
    result = subprocess.run([sys.executable, CHECK, os.path.join(TREES, tree), *extra],
                            capture_output=True, text=True, timeout=60)
    # One line per problem, then the summary line.
    problems = result.stdout.splitlines()[:-1]
    return result.returncode, problems, result.stdout


class LayerCheckTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, problems, out = run_check("clean")
        self.assertEqual(code, 0, out)
        self.assertEqual(problems, [])

    def test_each_planted_include_is_reported(self):
        code, problems, out = run_check("upward")
        self.assertEqual(code, 1, out)
        self.assertEqual(problems, [
            'core/Log.cpp:2: core includes "kinematics/Arm.h" (kinematics is not below core)',
            'hardware/Bus.cpp:1: hardware includes "motion/Path.h" (motion is not below hardware)',
            'motion/Path.cpp:1: motion includes "../control/include/control/Master.h"'
            ' (control is not below motion)',
            f'remote/Server.cpp:1: remote includes "control/commands/RobotMaster.h" {PORT_ONLY}',
            'remote/Server.cpp:2: remote includes "cloud/Client.h" (cloud is not below remote)',
            'vision/Camera.cpp:2: vision includes "kinematics/Arm.h" (vision may include only core)',
        ])

    def test_folder_outside_the_order_fails(self):
        code, problems, out = run_check("stray")
        self.assertEqual(code, 1, out)
        self.assertEqual(problems, ["extras/: not in the layer order (add it to TIERS)"])

    def test_rooms_of_a_split_layer_keep_their_order(self):
        # The commands may include the loop and their own private header, a server any room;
        # the loop may not include the commands, and a file outside every room is refused.
        code, problems, out = run_check("rooms")
        self.assertEqual(code, 1, out)
        self.assertEqual(problems, [
            "control/Stray.cpp: in no room of control (add it to ROOMS)",
            'control/loop/Loop.cpp:2: control/loop includes "control/commands/Master.h"'
            " (control/commands is not below control/loop)",
        ])

    def test_forbidden_header_fails_although_the_order_allows_it(self):
        code, problems, out = run_check("clean", "--forbid", "remote=control/Port.h")
        self.assertEqual(code, 1, out)
        self.assertEqual(problems, ['remote/Server.cpp:1: remote includes'
                                    ' "control/Port.h" (forbidden on the command line)'])

    def test_forbidden_header_is_found_through_a_relative_path(self):
        code, problems, out = run_check("upward", "--forbid", "motion=control/Master.h")
        self.assertEqual(code, 1, out)
        self.assertIn('motion/Path.cpp:1: motion includes "../control/include/control/Master.h"'
                      ' (forbidden on the command line)', problems)


def write(root, path, *lines):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "a", encoding="utf-8") as out:
        out.write("".join(line + "\n" for line in lines))


class TransitiveIncludeTest(unittest.TestCase):
    """A server or cloud unit that reaches the robot master's header through other headers."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="layers-")
        self.addCleanup(shutil.rmtree, self.root)

    def check(self):
        result = subprocess.run([sys.executable, CHECK, self.root], capture_output=True,
                                text=True, timeout=120)
        return result.returncode, result.stdout.splitlines()[:-1], result.stdout

    def test_a_chain_of_headers_is_followed_and_named(self):
        # Codes.h and Port.h include each other: the walk must end all the same.
        write(self.root, "control/include/control/commands/RobotMaster.h", "#pragma once")
        write(self.root, "control/include/control/Codes.h", '#include "control/Port.h"',
              '#include "control/commands/RobotMaster.h"')
        write(self.root, "control/include/control/Port.h", '#include "control/Codes.h"')
        write(self.root, "control/Loop.cpp", '#include "control/Port.h"')
        for folder in ("remote", "fieldbus", "cloud"):
            write(self.root, f"{folder}/include/{folder}/Link.h", "#include <string>",
                  '#include "control/Port.h"')
            write(self.root, f"{folder}/Link.cpp", f'#include "{folder}/Link.h"')
        code, problems, out = self.check()
        self.assertEqual(code, 1, out)
        expected = []
        for folder in ("cloud", "fieldbus", "remote"):
            expected += [
                f'{folder}/Link.cpp:1: {folder} includes "{folder}/Link.h", which reaches'
                f' "control/commands/RobotMaster.h" through control/include/control/Port.h >'
                f' control/include/control/Codes.h {PORT_ONLY}',
                f'{folder}/include/{folder}/Link.h:2: {folder} includes "control/Port.h", which'
                f' reaches "control/commands/RobotMaster.h" through control/include/control/Codes.h'
                f' {PORT_ONLY}',
            ]
        self.assertEqual(problems, expected)

    def test_the_project_tree_passes_until_a_server_header_reaches_the_master(self):
        src = os.path.join(self.root, "src")
        shutil.copytree(os.path.join(TOP, "src"), src)
        self.root = src
        code, problems, out = self.check()
        self.assertEqual(code, 0, out)

        write(src, "control/application/include/control/application/Planted.h",
              '#include "control/commands/RobotMaster.h"')
        write(src, "remote/include/remote/ComServer.h", '#include "control/application/Planted.h"')
        code, problems, out = self.check()
        self.assertEqual(code, 1, out)
        self.assertTrue(any(p.startswith("remote/include/remote/ComServer.h:") for p in problems), out)
        # Two headers away: every unit of the server that includes the connection's header.
        self.assertTrue(any(p.startswith("remote/ComServer.cpp:") for p in problems), out)
        self.assertTrue(all("reaches \"control/commands/RobotMaster.h\"" in p for p in problems), out)


if __name__ == "__main__":
    unittest.main()
