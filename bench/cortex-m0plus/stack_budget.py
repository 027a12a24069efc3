#!/usr/bin/env python3
"""Worst-case stack of acfront.elf from the compiler's stack usage and the call graph.

Frame sizes and call edges come from the .ci files that -fcallgraph-info=su writes next to
each object (one per translation unit, frame sizes as -fstack-usage computes them). Functions
of the image without such a file (C library, compiler support routines, assembly) are sized
from their disassembly: PUSH register count x 4 plus SUB SP immediates; their calls are read
from BL and tail-branch targets. The disassembly's calls are added to every function's edges,
so that support-routine calls the compiler emits late are not missed.

Contexts: the foreground (Reset_Handler), the UART interrupt and the ADC interrupt. They nest
at most as foreground <- UART <- ADC (the ADC interrupt pre-empts the UART one, not the
reverse), each entry pushing an 8-word exception frame plus up to 4 bytes of alignment
padding (the Cortex-M0+ aligns the frame to 8 bytes).

Fails (exit status 1) on recursion, an indirect call, a dynamically sized frame, or a worst
case above --reserve, the stack the linker script keeps free in the RAM budget.
"""
import argparse
import os
import re
import subprocess
import sys

EXCEPTION_FRAME = 32 + 4  # r0-r3, r12, lr, pc, xPSR, plus alignment padding
ROOTS = [("foreground", "Reset_Handler"), ("UART interrupt", "UART0_IRQHandler"),
         ("ADC interrupt", "ADC0_IRQHandler")]

NODE_RE = re.compile(r'node:\s*\{\s*title:\s*"([^"]+)"\s*label:\s*"([^"]*)"')
EDGE_RE = re.compile(r'edge:\s*\{\s*sourcename:\s*"([^"]+)"\s*targetname:\s*"([^"]+)"')
BYTES_RE = re.compile(r'(\d+) bytes \((static|dynamic|dynamic,bounded)\)')


def symbol(title):
    """ELF symbol of a call-graph title: internal-linkage functions are "file:symbol"."""
    return title.rsplit(":", 1)[1] if ":" in title else title


def linked_objects(map_path):
    """Objects the linker took, from its map: direct objects by path, archive members as
    (archive file name, member name)."""
    with open(map_path) as f:
        text = f.read()
    members = set(re.findall(r'([^\s/()]+\.a)\(([^)\s]+\.obj)\)', text))
    direct = set(os.path.basename(p) for p in re.findall(r'(?:^|\s)(\S+?\.obj)(?:\s|$)', text, re.M))
    return members, direct


def read_ci(root, members=None, direct=None, exe=None):
    frames, edges, qualifiers = {}, {}, {}
    for dirpath, _, files in os.walk(root):
        for name in files:
            if not name.endswith(".ci"):
                continue
            path = os.path.join(dirpath, name)
            if members is not None:
                m = re.search(r'CMakeFiles/([^/]+)\.dir/', path)
                archived = m and any(a == "lib" + m.group(1) + ".a" for a, _ in members)
                if archived:
                    if ("lib" + m.group(1) + ".a", name[:-3] + ".obj") not in members:
                        continue
                elif not (m and m.group(1) == exe and name[:-3] + ".obj" in direct):
                    continue
            with open(path) as f:
                text = f.read()
            for title, label in NODE_RE.findall(text):
                title = symbol(title)
                m = BYTES_RE.search(label)
                if m:
                    frames[title] = max(frames.get(title, 0), int(m.group(1)))
                    qualifiers[title] = m.group(2)
            for src, dst in EDGE_RE.findall(text):
                edges.setdefault(symbol(src), set()).add(symbol(dst))
    return frames, edges, qualifiers


FUNC_RE = re.compile(r'^([0-9a-f]+) <([^>]+)>:$')
INSN_RE = re.compile(r'^\s*([0-9a-f]+):\s+(?:[0-9a-f]{4}\s?){1,2}\s+(\S+)\s*(.*)$')


def read_disassembly(objdump, elf):
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", elf], check=True,
                         capture_output=True, text=True).stdout
    # Without raw bytes the line is "addr:\tmnemonic\toperands".
    insn_re = re.compile(r'^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$')
    funcs, order = {}, []
    current = None
    for line in out.splitlines():
        m = FUNC_RE.match(line)
        if m:
            current = m.group(2)
            funcs[current] = {"addr": int(m.group(1), 16), "insns": []}
            order.append(current)
            continue
        m = insn_re.match(line)
        if m and current:
            funcs[current]["insns"].append((int(m.group(1), 16), m.group(2), m.group(3)))
    starts = {f["addr"]: name for name, f in funcs.items()}
    info = {}
    for name, f in funcs.items():
        frame, calls, indirect = 0, set(), False
        for _, mnem, ops in f["insns"]:
            if mnem == "push":
                frame += 4 * count_regs(ops)
            elif mnem in ("sub", "subs") and ops.startswith("sp,"):
                m = re.search(r'#(\d+)', ops)
                if m:
                    frame += int(m.group(1))
            elif mnem == "bl":
                t = branch_target(ops)
                if t is not None and t in starts:
                    calls.add(starts[t])
            elif mnem in ("b", "b.n", "b.w"):
                t = branch_target(ops)
                if t is not None and t in starts and starts[t] != name:
                    calls.add(starts[t])  # tail call into another function
            elif mnem in ("blx",):
                indirect = True
        info[name] = {"frame": frame, "calls": calls, "indirect": indirect}
    return info


def count_regs(ops):
    inner = ops.strip().strip("{}")
    n = 0
    for part in inner.split(","):
        part = part.strip()
        if "-" in part:
            a, b = part.split("-")
            n += int(b.strip()[1:]) - int(a.strip()[1:]) + 1
        elif part:
            n += 1
    return n


def branch_target(ops):
    m = re.match(r'([0-9a-f]+)\s*<', ops.strip())
    return int(m.group(1), 16) if m else None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--elf", required=True)
    ap.add_argument("--objdump", default="arm-none-eabi-objdump")
    ap.add_argument("--ci-root", required=True, help="directory searched for .ci files")
    ap.add_argument("--map", help="linker map: only .ci files of linked objects count")
    ap.add_argument("--reserve", type=int, required=True, help="bytes the linker keeps for the stack")
    ap.add_argument("--out", help="report file (also printed)")
    ap.add_argument("--report-only", action="store_true", help="report, never fail")
    args = ap.parse_args()

    if args.map:
        members, direct = linked_objects(args.map)
        exe = os.path.splitext(os.path.basename(args.elf))[0]
        frames, ci_edges, qualifiers = read_ci(args.ci_root, members, direct, exe)
    else:
        frames, ci_edges, qualifiers = read_ci(args.ci_root)
    dis = read_disassembly(args.objdump, args.elf)

    problems = []
    lines = []

    def frame_of(fn):
        if fn in frames:
            return frames[fn], "su"
        return dis[fn]["frame"], "disasm"

    def callees(fn):
        result = set(dis[fn]["calls"])
        for t in ci_edges.get(fn, ()):
            if t == "__indirect_call":
                problems.append(f"indirect call in {fn}")
            elif t in dis:
                result.add(t)
        return result

    memo = {}

    def depth(fn, stack):
        if fn in memo:
            return memo[fn]
        if fn in stack:
            problems.append("recursion: " + " -> ".join(stack + [fn]))
            return 0, [fn]
        if dis[fn]["indirect"]:
            problems.append(f"indirect call (blx) in {fn}")
        if qualifiers.get(fn, "static") != "static":
            problems.append(f"frame of {fn} is {qualifiers[fn]}")
        own, _ = frame_of(fn)
        best, best_path = 0, []
        for c in sorted(callees(fn)):
            d, p = depth(c, stack + [fn])
            if d > best:
                best, best_path = d, p
        memo[fn] = (own + best, [fn] + best_path)
        return memo[fn]

    mismatches = [f"{fn}: -fstack-usage {frames[fn]}, disassembly {dis[fn]['frame']}"
                  for fn in sorted(dis) if fn in frames and frames[fn] != dis[fn]["frame"]]

    total = 0
    for i, (ctx, root) in enumerate(ROOTS):
        if root not in dis:
            problems.append(f"{root} not in the image")
            continue
        d, path = depth(root, [])
        entry = EXCEPTION_FRAME if i > 0 else 0
        total += d + entry
        lines.append(f"{ctx:15s} {d:4d} bytes + exception frame {entry:2d}: "
                     + " -> ".join(f"{fn}({frame_of(fn)[0]}{'' if frame_of(fn)[1] == 'su' else '*'})"
                                   for fn in path))
    lines.append(f"worst case (foreground + UART + ADC nested): {total} bytes; reserved {args.reserve}")
    lines.append("(* frame read from the disassembly: no -fstack-usage record)")
    if mismatches:
        lines.append("frames where -fstack-usage and the disassembly differ:")
        lines.extend("  " + m for m in mismatches)
    if total > args.reserve:
        problems.append(f"worst-case stack {total} bytes exceeds the reserve of {args.reserve}")
    for p in sorted(set(problems)):
        lines.append(("over budget (reference image, not enforced): " if args.report_only else "ERROR: ") + p)
    report = "\n".join(lines) + "\n"
    sys.stdout.write(report)
    if args.out:
        with open(args.out, "w") as f:
            f.write(report)
            f.write(f"WORST_CASE_STACK={total}\n")
    return 1 if problems and not args.report_only else 0


if __name__ == "__main__":
    sys.exit(main())
