#!/usr/bin/python3
"""Checks that every #include runs down the floors of the build, never up or sideways.

Libraries: libs <- brisel-tools <- platform <- brisel-core <- src <- ui <- app (platform is used by
brisel-core and src; app is the program: main and its wiring). Inside brisel-core/src the floors are, lowest first:

  vocabulary   values every floor shares: the API error, typed keys and key groups, record keys,
               configuration, the events components exchange, each component's types/ folder.
  registry     logging/ and the files directly in brisel-core/src (component base, registry,
               component lookup).
  components   one folder each; a component reaches another only through the registry and the
               other's narrow interface headers (INTERFACE_HEADERS below).
  node         the composition root: start-up with the node's components and the bridges
               between components (node/); it names the API object it returns (brisel_api/api.hpp).
  top          the public API the app sees (brisel_api/: the API object, routing contexts);
               brisel-core/testing/ (test doubles) sits beside it.

Usage: check_include_direction.py [--root DIR] [--quiet] | --self-test
Exits 1 naming every edge that runs against the allowed direction.
"""
from __future__ import annotations

import argparse
import os
import re
import sys
import tempfile

# Library folders (from the repository root) and the libraries each may include besides itself.
LIBRARY_EDGES = {
    "libs": set(),
    "brisel-tools": {"libs"},
    "platform": {"libs", "brisel-tools"},
    "brisel-core": {"libs", "brisel-tools", "platform"},
    "src": {"libs", "brisel-tools", "platform", "brisel-core"},
    "ui": {"libs", "brisel-tools", "platform", "brisel-core", "src"},
    "app": {"libs", "brisel-tools", "platform", "brisel-core", "src", "ui"},
}
# The folders whose sources are read (those that exist).
SCANNED = ["libs", "brisel-tools/src", "platform", "brisel-core/src", "brisel-core/testing", "src", "ui", "app"]

CORE = "brisel-core/src/"
TESTING = "brisel-core/testing/"

# Vocabulary folders of brisel-core/src and the vocabulary folders each may include (besides
# itself). Must stay acyclic; the check verifies it. A new <component>/types/ folder gets a row.
VOCABULARY_EDGES = {
    "types": set(),
    "serialize_helpers": {"types"},
    "config": {"types"},
    "attachment_manager/types": {"types"},
    "network_manager/types": {"types"},
    "storage_manager/types": {"types"},
    "routing_table/types": {"types", "serialize_helpers", "network_manager/types", "attachment_manager/types"},
    "events": {"types", "config", "attachment_manager/types", "network_manager/types",
               "routing_table/types", "storage_manager/types"},
}
# Registry floor: unit -> registry units it may include (besides itself and the vocabulary).
REGISTRY_EDGES = {
    "logging": set(),
    "registry": {"logging"},  # the files directly in brisel-core/src
}
COMPONENTS = ["crypto", "protected_store", "table_store", "attachment_manager", "network_manager",
              "routing_table", "rpc_processor", "storage_manager"]
# The headers through which other components may reach a component (paths below brisel-core/src).
INTERFACE_HEADERS = {
    "crypto": {"crypto/crypto.hpp", "crypto/crypto_system.hpp", "crypto/guard.hpp", "crypto/compression.hpp",
               "crypto/envelope/envelope.hpp", "crypto/receipt/receipt.hpp", "crypto/core_context_crypto.hpp"},
    "protected_store": {"protected_store/protected_store.hpp"},
    "table_store": {"table_store/table_store.hpp", "table_store/table_db.hpp", "table_store/transaction_stage.hpp"},
    "attachment_manager": set(),
    # The attachment interface, and what the RPC processor's network statement handlers use.
    "network_manager": {"network_manager/network_manager_attachment_api.hpp",
                        "network_manager/network_manager_statement_api.hpp",
                        "network_manager/network_manager_surfaces.hpp",
                        # The contact-method candidates the routing domains compute for the send path.
                        "network_manager/contact_method.hpp",
                        # The span record the liveness rules discount an entry's ages by.
                        "network_manager/network_span_source.hpp"},
    # The attachment and start-up interfaces, and the interfaces the routing table's probes and
    # lost-question accounting find in the registry (the status call, the online state).
    "routing_table": {"routing_table/routing_table_attachment_api.hpp", "routing_table/attach_startup_api.hpp",
                      "routing_table/routing_domains/routing_domain_editor.hpp",
                      "routing_table/routing_domains/bootstrap_sources.hpp",
                      "routing_table/tasks/ping_validation.hpp", "routing_table/tasks/route_tests.hpp"},
    # The RPC error, the wire coders of signed node info that the routing table checks peer info with,
    # and the route records whose nodes the routing table resolves.
    # The node handle the storage manager's transaction book keeps for each node transaction.
    "rpc_processor": {"rpc_processor/rpc_processor_attachment_api.hpp", "rpc_processor/rpc_error.hpp",
                      "rpc_processor/rpc_node_ref.hpp",
                      "rpc_processor/coders/message_io.hpp", "rpc_processor/coders/node_info.hpp",
                      "rpc_processor/coders/rpc_read_context.hpp", "rpc_processor/coders/private_safety_route.hpp",
                      # The value operations' fanouts the storage manager runs.
                      "rpc_processor/rpc_value_fanouts.hpp",
                      # The transaction questions the storage manager sends outside a fanout.
                      "rpc_processor/rpc_transaction_calls.hpp"},
    # The API's interface, and what the RPC processor's DHT handlers use (the remote store, the lock
    # table, the value and descriptor checks, inbound value changes and transactions).
    "storage_manager": {"storage_manager/storage_manager_api.hpp", "storage_manager/storage_manager_rpc_api.hpp",
                        "storage_manager/record_lock_table/record_lock_table.hpp",
                        "storage_manager/signed_value_validation.hpp"},
}
NODE = "node"  # the composition root and the bridges
# What the composition root may name of the floor above: the API object start-up returns.
NODE_UP = {"brisel_api/api.hpp"}
TOP = "brisel_api"  # the public API
FLOOR_ORDER = ["vocabulary", "registry", "components", "node", "top"]

# The send gate's permits (datagrams' and streams') are made by the gate alone; tests of the
# transports below it make them through one door each. Only these files and tests may name them: a
# source that defined a door itself would mint permits past the gate.
PERMIT_DOORS = ("UdpSendPermitTestAccess", "StreamSendPermitTestAccess")
PERMIT_DOOR_FILES = {"brisel-core/src/network_manager/types/udp_send_permit.hpp",  # declare them friends
                     "brisel-core/src/network_manager/types/stream_send_permit.hpp",
                     "brisel-core/testing/udp_send_permit_for_tests.hpp",  # define them
                     "brisel-core/testing/stream_send_permit_for_tests.hpp"}
PERMIT_DOOR_RE = re.compile(r"\b(" + "|".join(PERMIT_DOORS) + r")\b")

SOURCE_EXT = (".hpp", ".cpp", ".h", ".cc", ".c", ".hh", ".ipp", ".inl")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def library_of(path: str) -> str | None:
    """The library folder of a repository-relative path, or None when it is not one."""
    head = path.split("/", 1)[0]
    return head if head in LIBRARY_EDGES else None


def core_unit(rel: str) -> tuple[str, str] | None:
    """(floor, unit) of a path below brisel-core/src, or None for a folder the table lacks."""
    parts = rel.split("/")
    if len(parts) == 1:
        return ("registry", "registry")
    first = parts[0]
    if first in COMPONENTS and len(parts) > 2 and parts[1] == "types":
        unit = f"{first}/types"
        return ("vocabulary", unit) if unit in VOCABULARY_EDGES else None
    if first == TOP:
        return ("top", TOP)
    if first == NODE:
        return ("node", NODE)
    if first in VOCABULARY_EDGES:
        return ("vocabulary", first)
    if first in REGISTRY_EDGES:
        return ("registry", first)
    if first in COMPONENTS:
        return ("components", first)
    return None


def vocabulary_cycle() -> list[str] | None:
    """A cycle in VOCABULARY_EDGES, if the table has one."""
    state: dict[str, int] = {}
    stack: list[str] = []

    def visit(unit: str) -> list[str] | None:
        state[unit] = 1
        stack.append(unit)
        for nxt in sorted(VOCABULARY_EDGES.get(unit, ())):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[unit] = 2
        return None

    for unit in sorted(VOCABULARY_EDGES):
        if unit not in state:
            found = visit(unit)
            if found:
                return found
    return None


def core_edge_fault(src_rel: str, dst_rel: str) -> str | None:
    """Why brisel-core/src/src_rel may not include brisel-core/src/dst_rel, or None when it may."""
    src = core_unit(src_rel)
    dst = core_unit(dst_rel)
    if src is None:
        return f"folder of {CORE}{src_rel} is not in the floor table"
    if dst is None:
        return f"folder of {CORE}{dst_rel} is not in the floor table"
    (sf, su), (df, du) = src, dst
    if su == du:
        return None
    rank = FLOOR_ORDER.index
    if sf == "top":
        return None
    if sf == "node":
        if df == "top" and dst_rel not in NODE_UP:
            return f"node includes the public API past {', '.join(sorted(NODE_UP))}"
        return None
    if rank(df) > rank(sf) and not (sf == "components" and df == "components"):
        return f"{sf} ({su}) includes the higher floor {df} ({du})"
    if sf == "vocabulary":
        if du not in VOCABULARY_EDGES[su]:
            return f"vocabulary edge {su} -> {du} is not in the table"
        return None
    if sf == "registry":
        if df == "registry" and du not in REGISTRY_EDGES[su]:
            return f"registry edge {su} -> {du} is not in the table"
        return None
    # A component: vocabulary and registry freely, another component through its interface only.
    if df == "components" and dst_rel not in INTERFACE_HEADERS[du]:
        return f"component {su} reaches into component {du} past its narrow interface"
    return None


def edge_fault(src: str, dst: str) -> str | None:
    """Why repository file src may not include repository path dst, or None when it may."""
    src_lib = library_of(src)
    dst_lib = library_of(dst)
    if src_lib is None or dst_lib is None:
        return None
    if dst_lib != src_lib and dst_lib not in LIBRARY_EDGES[src_lib]:
        return f"library {src_lib} includes {dst_lib}"
    if dst.startswith(TESTING) and not (src.startswith(TESTING) or "/tests/" in src):
        return "only tests include the test doubles of brisel-core/testing"
    if src.startswith(TESTING) or not (src.startswith(CORE) and dst.startswith(CORE)):
        return None
    return core_edge_fault(src[len(CORE):], dst[len(CORE):])


def permit_door_fault(src: str, path: str) -> str | None:
    """Why src may not name the permit's test door, or None when it may (or does not)."""
    if src in PERMIT_DOOR_FILES or "/tests/" in src:
        return None
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = PERMIT_DOOR_RE.search(line)
            if m:
                return f"{src}:{number}: names {m.group(1)}: only tests make send permits past the gate"
    return None


def includes_of(path: str):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE_RE.match(line)
            if m:
                yield number, m.group(1)


def scan(root: str) -> tuple[list[str], dict[tuple[str, str], int], int]:
    """(faults, counts of allowed core unit edges, files read)."""
    faults: list[str] = []
    edges: dict[tuple[str, str], int] = {}
    files = 0
    cycle = vocabulary_cycle()
    if cycle:
        faults.append("vocabulary table has a cycle: " + " -> ".join(cycle))
    for top in SCANNED:
        base = os.path.join(root, top)
        if not os.path.isdir(base):
            continue
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(SOURCE_EXT):
                    continue
                full = os.path.join(dirpath, name)
                src = os.path.relpath(full, root).replace(os.sep, "/")
                files += 1
                if src.startswith(CORE) and core_unit(src[len(CORE):]) is None:
                    faults.append(f"{src}: folder is not in the floor table of {sys.argv[0]}")
                    continue
                door = permit_door_fault(src, full)
                if door:
                    faults.append(door)
                for number, dst in includes_of(full):
                    fault = edge_fault(src, dst)
                    if fault:
                        faults.append(f"{src}:{number}: includes \"{dst}\": {fault}")
                    elif src.startswith(CORE) and dst.startswith(CORE):
                        su, du = core_unit(src[len(CORE):]), core_unit(dst[len(CORE):])
                        if su and du and su != du:
                            edges[(f"{su[0]}:{su[1]}", f"{du[0]}:{du[1]}")] = \
                                edges.get((f"{su[0]}:{su[1]}", f"{du[0]}:{du[1]}"), 0) + 1
    return faults, edges, files


def print_floors(edges: dict[tuple[str, str], int]) -> None:
    print("Floors of brisel-core/src (lowest first):")
    for floor in FLOOR_ORDER:
        if floor == "vocabulary":
            units = sorted(VOCABULARY_EDGES)
        elif floor == "registry":
            units = ["logging/", "(files directly in brisel-core/src)"]
        elif floor == "components":
            units = [c + "/" for c in COMPONENTS]
        elif floor == "node":
            units = ["node/"]
        else:
            units = ["brisel_api/", "brisel-core/testing/ (beside it)"]
        print(f"  {floor}: {', '.join(units)}")
    print("Edges between folders of brisel-core/src found in the tree:")
    for (a, b), n in sorted(edges.items()):
        print(f"  {a} -> {b} ({n})")


def self_test() -> int:
    """Plants good and bad edges in a fixture tree and checks that exactly the bad ones fail."""
    cases = {
        # file: (includes, number of faults expected)
        "brisel-core/src/types/api_error.hpp": (["brisel-tools/src/result.hpp"], 0),
        "brisel-core/src/config/brisel_config.hpp": (["brisel-core/src/types/api_error.hpp"], 0),
        # vocabulary reaching up into a component
        "brisel-core/src/types/bad.hpp": (["brisel-core/src/crypto/crypto.hpp"], 1),
        # vocabulary edge against the table (types is the bottom)
        "brisel-core/src/types/dht/bad.hpp": (["brisel-core/src/config/brisel_config.hpp"], 1),
        "brisel-core/src/table_store/table_store.cpp": ([
            "brisel-core/src/crypto/crypto.hpp",                       # interface: fine
            "brisel-core/src/crypto/brs0/brs0.hpp",                    # past the interface
            "brisel-core/src/attachment_manager/attachment_manager.hpp",  # no interface at all
            "brisel-core/src/events/tick_event.hpp",                   # vocabulary: fine
            "brisel-core/src/component.hpp",                           # registry: fine
            "brisel-core/src/brisel_api/api.hpp",                      # the top
        ], 3),
        "brisel-core/src/component.hpp": (["brisel-core/src/logging/log_key.hpp",
                                           "brisel-core/src/table_store/table_store.hpp"], 1),
        "brisel-core/src/logging/log_key.hpp": (["brisel-core/src/component.hpp"], 1),
        "brisel-core/src/brisel_api/api.cpp": (["brisel-core/src/table_store/native/sqlite_store.hpp",
                                                "brisel-core/testing/test_node.hpp"], 1),
        "brisel-core/src/unknown_folder/x.hpp": ([], 1),
        # the composition root: components and the API object it returns, nothing else above it
        "brisel-core/src/node/core_context_startup.hpp": (["brisel-core/src/crypto/brs0/brs0.hpp",
                                                          "brisel-core/src/brisel_api/api.hpp",
                                                          "brisel-core/src/brisel_api/routing_context.hpp"], 1),
        # a component reaching up into the composition root
        "brisel-core/src/crypto/crypto.cpp": (["brisel-core/src/node/routing_table_bridge.hpp"], 1),
        "brisel-core/testing/test_node.hpp": (["brisel-core/src/attachment_manager/attachment_manager.hpp"], 0),
        # a window test may use the doubles; the window itself may not
        "ui/tests/controller/x_test.cpp": (["brisel-core/testing/scratch_folder.hpp"], 0),
        "ui/controller/x.cpp": (["brisel-core/testing/scratch_folder.hpp"], 1),
        "brisel-tools/src/json/json_reader.cpp": (["brisel-core/src/types/debug_form.hpp"], 1),
        "libs/mls/src/group.cpp": (["mls/codec.hpp", "brisel-tools/src/bytes.hpp"], 1),
        "platform/src/dpapi.cpp": (["brisel-tools/src/secret.hpp", "brisel-core/src/component.hpp"], 1),
        "brisel-core/src/crypto/crypto.hpp": (["platform/src/dpapi.hpp", "src/records/x.hpp"], 1),
        "src/records/x.cpp": (["brisel-core/src/brisel_api/api.hpp", "ui/window.hpp"], 1),
        # the send permit's test door: tests only, never a source of the node
        "brisel-core/src/network_manager/send_data/x.cpp": (["brisel-core/testing/udp_send_permit_for_tests.hpp"], 1),
        "brisel-core/tests/network/x_test.cpp": (["brisel-core/testing/udp_send_permit_for_tests.hpp"], 0),
    }
    # Sources that name the door without including it (a definition of their own), and one test.
    door_cases = {
        "brisel-core/src/network_manager/native/door.cpp": ("namespace brisel { struct UdpSendPermitTestAccess {}; }\n", 1),
        "src/records/door.cpp": ("struct UdpSendPermitTestAccess;\n", 1),
        "brisel-core/tests/network/door_test.cpp": ("UdpSendPermitTestAccess::issue(to, 1);\n", 0),
        "brisel-core/src/network_manager/native/stream_door.cpp": ("struct StreamSendPermitTestAccess {};\n", 1),
        "brisel-core/tests/network/stream_door_test.cpp": ("StreamSendPermitTestAccess::issue(to, 1);\n", 0),
    }
    failures = 0
    with tempfile.TemporaryDirectory() as root:
        for path, (includes, _) in cases.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write("#pragma once\n" + "".join(f'#include "{i}"\n' for i in includes))
        for path, (text, _) in door_cases.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        faults, _, _ = scan(root)
        expected_faults = {path: expected for path, (_, expected) in cases.items()}
        expected_faults.update({path: expected for path, (_, expected) in door_cases.items()})
        for path, expected in expected_faults.items():
            got = [f for f in faults if f.startswith(path + ":")]
            if len(got) != expected:
                failures += 1
                print(f"self-test: {path}: expected {expected} fault(s), got {len(got)}: {got}")
    # A cycle planted in the vocabulary table is refused.
    VOCABULARY_EDGES["types"].add("events")
    try:
        if not vocabulary_cycle():
            failures += 1
            print("self-test: a cycle in the vocabulary table went unnoticed")
    finally:
        VOCABULARY_EDGES["types"].discard("events")
    print("self-test: " + ("FAILED" if failures else "ok"))
    return 1 if failures else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--quiet", action="store_true", help="print faults only")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    faults, edges, files = scan(args.root)
    if not args.quiet:
        print_floors(edges)
    for fault in faults:
        print(fault)
    print(f"{files} files read, {len(faults)} edge(s) against the allowed direction")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
