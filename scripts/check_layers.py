#!/usr/bin/env python3
"""Fails on an #include that points up the layer order of the source folders.

Usage: check_layers.py [SRC_DIR] [--forbid FOLDER=HEADER ...]

SRC_DIR holds one folder per layer (default: the project's src/). Every file in a folder
may include its own folder and the folders of lower tiers, never a folder of its own tier
or above. Quoted includes are looked up next to the including file first, as the compiler
does, so a relative path ("../x/y.h") counts for the folder it lands in; then, like every
include, in the public include folder of the layer it names (SRC_DIR/<layer>/include).

A layer may be split into rooms (ROOMS): each room is a folder of the layer with its own
include tree (<layer>/<room>/include/<layer>/<room>/...), and a room may include its own
room and the rooms below it in the layer's list, so no include circle runs between them.

Forbidden headers are followed through every include of the tree: a file that reaches one
through any chain of the tree's own headers is refused as if it included it itself.
Prints one line per offending include and exits 1 when there is any, 0 when the tree keeps
the order.
"""
import argparse
import os
import re
import sys

# From the bottom up. platform holds the stand-ins for the operating system's CAN sockets
# and sits below everything; app is the process itself, the only one that sees every layer.
TIERS = [
    ["platform"],
    ["core"],
    ["kinematics"],
    ["hardware", "motion", "vision"],
    ["program"],
    ["control"],
    ["remote", "fieldbus", "cloud"],
    ["app"],
]

# Layers split by role, their rooms from the bottom up. The controller: the contracts with
# the servers (port), the EM67 state machine, the robot loop, the project reader, the
# commands and the controller object, the operator panels, the application and its console.
ROOMS = {
    "control": ["port", "em67", "loop", "project", "commands", "panel", "application"],
}

# Folders that may reach less than their tier allows: the cameras need only the core.
ONLY = {
    "vision": {"core"},
}

# Headers a folder must not include, directly or through other headers, although the order
# allows them, as (folder, header, why), the header named as its public include path; also
# found when reached by a relative path.
_THROUGH_THE_PORT = "the servers and the cloud link reach the controller only through its port"
FORBIDDEN = [
    ("remote", "control/commands/RobotMaster.h", _THROUGH_THE_PORT),
    ("fieldbus", "control/commands/RobotMaster.h", _THROUGH_THE_PORT),
    ("cloud", "control/commands/RobotMaster.h", _THROUGH_THE_PORT),
]

SOURCE_ENDINGS = (".h", ".hpp", ".cpp", ".cc", ".c", ".inl", ".ipp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')

TIER_OF = {folder: level for level, tier in enumerate(TIERS) for folder in tier}


def split(folder):
    """A folder name as (layer, room or None)."""
    layer, _, room = folder.partition("/")
    return layer, room or None


def may_include(folder, target):
    if folder == target:
        return True
    (layer, room), (target_layer, target_room) = split(folder), split(target)
    if layer == target_layer:
        if room is None or target_room is None:
            return True
        rooms = ROOMS[layer]
        return rooms.index(target_room) < rooms.index(room)
    if layer in ONLY:
        return target_layer in ONLY[layer]
    return TIER_OF[target_layer] < TIER_OF[layer]


def why_not(folder, target):
    if split(folder)[0] == split(target)[0]:
        return f"{target} is not below {folder}"
    folder, target = split(folder)[0], split(target)[0]
    if folder in ONLY:
        return f"{folder} may include only {', '.join(sorted(ONLY[folder]))}"
    return f"{target} is not below {folder}"


def within(root, candidate):
    """candidate relative to root with "/" separators, or None when it is no file there."""
    if os.path.isfile(candidate):
        rel = os.path.relpath(candidate, root)
        if not rel.startswith(".."):
            return rel.replace(os.sep, "/")
    return None


def resolved(root, path, quote, header):
    """The file of the tree an include finds, relative to root and with "/" separators, or
    None (a system or outside header): a quoted one next to the including file first, then
    any in the public include folder of the layer its first part names."""
    if quote == '"':
        beside = within(root, os.path.normpath(os.path.join(os.path.dirname(path), header)))
        if beside is not None:
            return beside
    parts = header.split("/")
    first = parts[0]
    if first in ROOMS and len(parts) > 2 and parts[1] in ROOMS[first]:
        in_room = within(root, os.path.join(root, first, parts[1], "include", header))
        if in_room is not None:
            return in_room
    if first in TIER_OF:
        return within(root, os.path.join(root, first, "include", header))
    return None


def folder_of(shown):
    """The folder a file of the tree belongs to: its layer, or layer/room in a split layer."""
    parts = shown.split("/")
    if parts[0] in ROOMS and len(parts) > 2 and parts[1] in ROOMS[parts[0]]:
        return f"{parts[0]}/{parts[1]}"
    return parts[0]


def target_folder(found, header):
    """The layer folder (or layer/room) an include names, or None for anything outside."""
    if found is not None:
        return folder_of(found) if found.split("/")[0] in TIER_OF else None
    first = header.split("/")[0]
    return first if first in TIER_OF else None


def is_forbidden(found, header, bad_header):
    return header == bad_header or (found is not None and found.endswith("/include/" + bad_header))


def sources(root):
    """Every source file of the layer folders as (folder, path relative to root), and the
    problem lines of folders outside the order."""
    files, problems = [], []
    for folder in sorted(os.listdir(root)):
        top = os.path.join(root, folder)
        if not os.path.isdir(top):
            continue
        if folder not in TIER_OF:
            problems.append(f"{folder}/: not in the layer order (add it to TIERS)")
            continue
        rooms = ROOMS.get(folder, [])
        has_rooms = any(os.path.isdir(os.path.join(top, room)) for room in rooms)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SOURCE_ENDINGS):
                    shown = within(root, os.path.join(dirpath, name))
                    owner = folder_of(shown)
                    if has_rooms and owner == folder:
                        problems.append(f"{shown}: in no room of {folder} (add it to ROOMS)")
                        continue
                    files.append((owner, shown))
    return files, problems


def read_includes(root, shown):
    """The includes of one file as (line number, quote, header, file of the tree or None)."""
    out = []
    path = os.path.join(root, shown)
    with open(path, encoding="utf-8", errors="replace") as source:
        for number, line in enumerate(source, 1):
            match = INCLUDE.match(line)
            if match:
                quote, header = match.groups()
                out.append((number, quote, header, resolved(root, path, quote, header)))
    return out


class IncludeGraph:
    """The tree's own includes, read once per file, and the chains through them."""

    def __init__(self, root):
        self.root = root
        self.edges = {}

    def includes(self, shown):
        if shown not in self.edges:
            self.edges[shown] = read_includes(self.root, shown)
        return self.edges[shown]

    def chain_to(self, start, bad_header):
        """The shortest chain of files from start to the forbidden header (both ends
        included), or None when start does not reach it."""
        before = {start: None}
        queue = [start]
        for current in queue:
            for _, _, header, found in self.includes(current):
                if is_forbidden(found, header, bad_header):
                    chain = [current]
                    while before[chain[-1]] is not None:
                        chain.append(before[chain[-1]])
                    return list(reversed(chain)) + [found or bad_header]
                if found is not None and found not in before:
                    before[found] = current
                    queue.append(found)
        return None


def check(root, forbidden):
    files, problems = sources(root)
    graph = IncludeGraph(root)
    for folder, shown in files:
        for number, _, header, found in graph.includes(shown):
            target = target_folder(found, header)
            if target is not None and not may_include(folder, target):
                problems.append(f"{shown}:{number}: {folder} includes \"{header}\""
                                f" ({why_not(folder, target)})")
            for bad_folder, bad_header, why in forbidden:
                if split(folder)[0] != bad_folder:
                    continue
                if is_forbidden(found, header, bad_header):
                    problems.append(f"{shown}:{number}: {folder} includes"
                                    f" \"{header}\" ({why})")
                    continue
                chain = graph.chain_to(found, bad_header) if found is not None else None
                if chain is not None:
                    through = " > ".join(chain[1:-1])
                    via = f" through {through}" if through else ""
                    problems.append(f"{shown}:{number}: {folder} includes \"{header}\", which"
                                    f" reaches \"{bad_header}\"{via} ({why})")
    return problems


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("src", nargs="?", default=os.path.join(here, "..", "src"))
    parser.add_argument("--forbid", action="append", default=[], metavar="FOLDER=HEADER",
                        help="also refuse this include in this folder")
    args = parser.parse_args()
    forbidden = list(FORBIDDEN)
    for rule in args.forbid:
        folder, sep, header = rule.partition("=")
        if not sep or folder not in TIER_OF or not header:
            parser.error(f"--forbid takes FOLDER=HEADER with a layer folder, not {rule!r}")
        forbidden.append((folder, header, "forbidden on the command line"))
    root = os.path.normpath(args.src)
    if not os.path.isdir(root):
        parser.error(f"no folder {root}")
    problems = check(root, forbidden)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} problem(s) with the layer order in {root}")
        return 1
    print(f"layer order kept in {root}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
