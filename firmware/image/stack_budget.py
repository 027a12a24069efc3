#!/usr/bin/env python3
"""Worst-case stack of acfront.elf from the compiler's stack usage and the call graph.

Frame sizes and call edges come from the .ci files that -fcallgraph-info=su writes: one next
to each object compiled normally, and, for the objects built for link-time optimisation (the
per-sample path), one for the link-time part next to the image (<elf>.ltrans0.ltrans.ci); an
object's own .ci is not read when the object holds link-time optimisation code (it would be
left over from an earlier build). Functions of the image without such a record (C library,
compiler support routines, assembly) are sized from their disassembly: PUSH register count x 4
plus SUB SP immediates; their calls are read from BL and tail-branch targets. The
disassembly's calls are added to every function's edges, so that support-routine calls the
compiler emits late are not missed.

Contexts: the handlers of the vector table (section .vectors). The reset entry is the
foreground; every other handler that returns is an interrupt, and the interrupts are taken to
nest all on top of one another (the worst their priorities could allow), each entry pushing an
8-word exception frame plus up to 4 bytes of alignment padding (the Cortex-M0+ aligns the
frame to 8 bytes). A handler that never returns (no return instruction: the fault handlers,
which record and reset, and the default handler, which waits for the watchdog) is reported
with its depth but not added: what it pushes ends in a reset either way (a frame that runs
off the start of the RAM locks the core up, which resets it).

Indirect calls (BLX, BX or MOV to PC through a register other than LR, a load into PC) and
the compiler's __indirect_call edges are refused: their depth cannot be bounded here. The one
exception is the linker's long-branch stub for a call from the flash to code in RAM
(__<name>_veneer: push, load of its address word, bx ip): taken as a call of <name> when its
word is that function's address.

Fails (exit status 1) on recursion, an indirect call, a dynamically sized frame, a worst case
plus the 4-byte sentinel below the stack above --reserve (the stack the linker script keeps),
or static RAM plus the worst case above --ram-budget.
"""
import argparse
import glob
import os
import re
import subprocess
import sys

EXCEPTION_FRAME = 32 + 4  # r0-r3, r12, lr, pc, xPSR, plus alignment padding
SENTINEL = 4  # the lowest word of the stack, which the stack must never reach
VECTOR_ENTRIES = 48  # initial SP, 15 core exceptions, 32 device interrupt lines
CONTEXT_NAMES = {"UART0_IRQHandler": "UART interrupt", "ADC0_IRQHandler": "ADC interrupt"}  # for the report

NODE_RE = re.compile(r'node:\s*\{\s*title:\s*"([^"]+)"\s*label:\s*"([^"]*)"')
EDGE_RE = re.compile(r'edge:\s*\{\s*sourcename:\s*"([^"]+)"\s*targetname:\s*"([^"]+)"')
BYTES_RE = re.compile(r'(\d+) bytes \((static|dynamic|dynamic,bounded)\)')
MEMBER_RE = re.compile(r'(\S+?/lib([^/\s()]+)\.a)\(([^)\s]+\.obj)\)')
DIRECT_RE = re.compile(r'(?:^|\s)([^\s()]+\.obj)(?=\s|$)', re.M)


def symbol(title):
    """ELF symbol of a call-graph title: internal-linkage functions are "file:symbol"."""
    return title.rsplit(":", 1)[1] if ":" in title else title


def linked_objects(map_path, build_root):
    """Paths of our objects the linker took, from its map: archive members of our libraries
    (found in the library's CMake object folder) and objects linked directly."""
    with open(map_path) as f:
        text = f.read()
    objects = set()
    for archive, name, member in set(MEMBER_RE.findall(text)):
        folder = os.path.join(build_root, os.path.dirname(archive), "CMakeFiles", name + ".dir")
        found = glob.glob(os.path.join(folder, "**", member), recursive=True)
        objects.update(found)
    for path in set(DIRECT_RE.findall(text)):
        full = path if os.path.isabs(path) else os.path.join(build_root, path)
        if os.path.exists(full):
            objects.add(full)
    return sorted(objects)


def is_lto_object(path):
    with open(path, "rb") as f:
        return b".gnu.lto_" in f.read()


def call_graph_files(elf, objects):
    files = []
    for obj in objects:
        ci = os.path.splitext(obj)[0] + ".ci"
        if not is_lto_object(obj) and os.path.exists(ci):
            files.append(ci)
    files.extend(sorted(glob.glob(elf + ".ltrans*.ltrans.ci")))
    return files


def read_ci(files):
    frames, edges, qualifiers = {}, {}, {}
    for path in files:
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
INSN_RE = re.compile(r'^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$')  # "addr:\tmnemonic\toperands"


def read_disassembly(objdump, elf):
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", elf], check=True,
                         capture_output=True, text=True).stdout
    funcs = {}
    current = None
    for line in out.splitlines():
        m = FUNC_RE.match(line)
        if m:
            current = m.group(2)
            funcs[current] = {"addr": int(m.group(1), 16), "insns": []}
            continue
        m = INSN_RE.match(line)
        if m and current:
            funcs[current]["insns"].append((int(m.group(1), 16), m.group(2), m.group(3)))
    starts = {f["addr"]: name for name, f in funcs.items()}
    info = {}
    for name, f in funcs.items():
        frame, calls, indirect, dynamic, returns = 0, set(), False, False, False
        for _, mnem, ops in f["insns"]:
            if (mnem == "pop" and "pc" in ops) or (mnem == "bx" and ops.strip() == "lr"):
                returns = True
            elif mnem == "bx" or (mnem == "mov" and ops.startswith("pc,")) or \
                    (mnem.startswith("ldr") and ops.startswith("pc,")) or \
                    (mnem == "pop" and "pc" in ops and False):
                indirect = True
            if mnem == "push":
                frame += 4 * count_regs(ops)
            elif mnem in ("sub", "subs") and ops.startswith("sp,"):
                m = re.search(r'#(\d+)', ops)
                if m:
                    frame += int(m.group(1))
                else:
                    dynamic = True
            elif mnem in ("add", "mov") and ops.startswith("sp,") and "#" not in ops:
                dynamic = True  # the stack pointer set from a register: a frame of run-time size
            elif mnem == "bl":
                t = branch_target(ops)
                if t is not None and t in starts:
                    calls.add(starts[t])
            elif mnem in ("b", "b.n", "b.w"):
                t = branch_target(ops)
                if t is not None and t in starts and starts[t] != name:
                    calls.add(starts[t])  # tail call into another function
            elif mnem == "blx":
                indirect = True
        info[name] = {"addr": f["addr"], "frame": frame, "calls": calls, "indirect": indirect, "dynamic": dynamic,
                      "returns": returns}
    for name, f in funcs.items():
        target = veneer_target(name, f["insns"], starts)
        if target is not None:
            # The push is popped before the jump: the target's frame starts where the call left SP.
            info[name].update(frame=0, calls={target}, indirect=False)
    return info


VENEER = ["push {r0}", "ldr r0, [pc, #8]", "mov ip, r0", "pop {r0}", "bx ip"]


def veneer_target(name, insns, starts):
    """The function a linker long-branch stub (__<name>_veneer, as ld makes for a call from the
    flash to the RAM) jumps to, when the stub is exactly ld's Thumb-only one and its address
    word is that function's; None otherwise (then it counts as an indirect jump)."""
    if not (name.startswith("__") and name.endswith("_veneer")):
        return None
    code = [re.sub(r"\s+", " ", f"{m} {o.split('@')[0]}").strip() for _, m, o in insns
            if not m.startswith(".") and m != "nop"]
    words = [int(o.split()[0], 16) for _, m, o in insns if m == ".word"]
    if code != VENEER or len(words) != 1:
        return None
    target = starts.get(words[0] & ~1)
    return target if target == name[2:-len("_veneer")] else None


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


def vector_handlers(objdump, elf, dis):
    """(entry index, function name) of every distinct handler in the vector table."""
    out = subprocess.run([objdump, "-s", "-j", ".vectors", elf], check=True, capture_output=True,
                         text=True).stdout
    data = bytearray()
    for line in out.splitlines():
        m = re.match(r'^\s*[0-9a-f]+\s+((?:[0-9a-f]{1,8}\s){1,4})', line)
        if m:
            for word in m.group(1).split():
                data += bytes.fromhex(word)
    if len(data) < 4 * VECTOR_ENTRIES:
        sys.exit(f"{elf}: vector table of {len(data)} bytes, not {4 * VECTOR_ENTRIES}")
    starts = {f["addr"]: name for name, f in dis.items()}
    handlers, seen = [], set()
    for entry in range(1, VECTOR_ENTRIES):
        addr = int.from_bytes(data[4 * entry:4 * entry + 4], "little") & ~1
        name = starts.get(addr)
        if name is None:
            sys.exit(f"{elf}: vector entry {entry} (0x{addr:08x}) is no function of the image")
        if name not in seen:
            seen.add(name)
            handlers.append((entry, name))
    return handlers


def static_ram(objdump, elf):
    out = subprocess.run([objdump, "-t", elf], check=True, capture_output=True, text=True).stdout
    m = re.search(r'^([0-9a-f]+)\s.*\s__static_ram$', out, re.M)
    if not m:
        sys.exit(f"{elf}: no __static_ram symbol (linker script)")
    return int(m.group(1), 16)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--elf", required=True)
    ap.add_argument("--objdump", default="arm-none-eabi-objdump")
    ap.add_argument("--map", required=True, help="linker map: the objects that were linked")
    ap.add_argument("--build-root", required=True, help="folder the map's paths are relative to")
    ap.add_argument("--reserve", type=int, required=True, help="bytes the linker keeps for the stack")
    ap.add_argument("--ram-budget", type=int, required=True, help="static RAM + worst-case stack, bytes")
    ap.add_argument("--out", help="report file (also printed)")
    args = ap.parse_args()

    files = call_graph_files(args.elf, linked_objects(args.map, args.build_root))
    frames, ci_edges, qualifiers = read_ci(files)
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
            problems.append(f"indirect call or jump in {fn}")
        if dis[fn]["dynamic"] or qualifiers.get(fn, "static") != "static":
            problems.append(f"frame of {fn} has a run-time size")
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
    for entry, root in vector_handlers(args.objdump, args.elf, dis):
        d, path = depth(root, [])
        foreground = entry == 1
        nested = foreground or dis[root]["returns"]
        frame = 0 if foreground else EXCEPTION_FRAME
        if nested:
            total += d + frame
        ctx = "foreground" if foreground else CONTEXT_NAMES.get(root, root) + ("" if nested else " (resets)")
        lines.append(f"{ctx:15s} {d:4d} bytes + exception frame {frame:2d}: "
                     + " -> ".join(f"{fn}({frame_of(fn)[0]}{'' if frame_of(fn)[1] == 'su' else '*'})"
                                   for fn in path))
    ram = static_ram(args.objdump, args.elf)
    lines.append(f"worst case (the foreground and every returning interrupt nested): {total} bytes "
                 f"+ sentinel {SENTINEL}; reserved {args.reserve}")
    lines.append(f"static RAM {ram} + worst-case stack {total} + sentinel {SENTINEL} = "
                 f"{ram + total + SENTINEL} bytes (budget {args.ram_budget} of 1024)")
    lines.append("(* frame read from the disassembly: no -fstack-usage record)")
    if mismatches:
        lines.append("frames where -fstack-usage and the disassembly differ:")
        lines.extend("  " + m for m in mismatches)
    if total + SENTINEL > args.reserve:
        problems.append(f"worst-case stack {total} bytes and the sentinel exceed the reserve of {args.reserve}")
    if ram + total + SENTINEL > args.ram_budget:
        problems.append(f"static RAM + worst-case stack + sentinel {ram + total + SENTINEL} bytes exceeds "
                        f"{args.ram_budget}")
    for p in sorted(set(problems)):
        lines.append("ERROR: " + p)
    report = "\n".join(lines) + "\n"
    sys.stdout.write(report)
    if args.out:
        with open(args.out, "w") as f:
            f.write(report)
            f.write(f"WORST_CASE_STACK={total}\n")
            f.write(f"STATIC_RAM={ram}\n")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
