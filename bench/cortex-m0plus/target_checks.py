#!/usr/bin/env python3
"""Checks of the Cortex-M0+ image acfront.elf, run by CTest in the host build (which builds
the image itself, as the target preset does).

  image_fits          flash <= 10 KB; static RAM + worst-case stack <= 960 bytes of the 1 KB
  no_float_or_ldiv    no floating-point and no 64-bit division routine is linked (nor heap,
                      exception or RTTI support)
  vector_table        initial SP, reset, ADC (IRQ 4), UART (IRQ 15), all else Default_Handler
  board_setup         the peripherals and the NVIC as the image leaves them at the timer start
  stack_budget        call-graph worst case (-fstack-usage) against the emulator's measurement
  isr_matches_engine  the image's ADC handler in the emulator against the engine built for the
                      host, state after every pair and results of every interval
  frames_match_sim    frames of the emulated image against acfront-sim for the same pairs
  flash_busy_faults   every calibration command on a flash controller that faults any read of
                      the flash while it erases or programs: done, frames go on, no reset
  commands_match_host calibration commands (broken ones, read, write, reset) to the emulated
                      image and to the firmware built for the host: the same bytes sent, the
                      same calibration sector after; the flash stall and the pairs it loses
  benchmark           cycle figures of a 230 V / 5 A / 50 Hz run, where the ADC interrupt's
                      cycles go, and the goals
  command_line        acfront-emu refuses bad options by name, and an image without the
                      functions it measures
  vendor_route        the image built against a stand-in for the chip maker's library (every
                      driver operation a call): its budgets, the host engine's state pair by
                      pair, its cycle figures

Exit status 0 pass, 1 fail.
"""
import argparse
import os
import random
import re
import struct
import subprocess
import sys
import math

FLASH_BUDGET = 10240
RAM_BUDGET = 960
RAM_SIZE = 1024
EXCEPTION_FRAME = 36
GOAL_ADC_MEDIAN = 420
GOAL_ADC_MAX = 600
GOAL_LOAD = 8.0

FORBIDDEN = re.compile(
    r"^(__aeabi_(ldivmod|uldivmod|[df]\w+|[il]2[df]|ui2[df]|ul2[df]|[df]2\w+)"
    r"|__(u?divmoddi4|u?divdi3|u?moddi3|udivmoddi4)"
    r"|__(add|sub|mul|div|neg|cmp|eq|ne|lt|le|gt|ge|unord)[sdt]f[23]"
    r"|__(fix|fixuns)[sdt]f[sdt]i|__float(un)?[sdt]i[sdt]f|__(extend|trunc)[sdt]f[sdt]f2"
    r"|_?fp_\w+|__aeabi_cdcmp\w*|__aeabi_cfcmp\w*)$")


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def run(cmd, **kw):
    return subprocess.run(cmd, check=False, capture_output=True, text=kw.pop("text", True), **kw)


def figures(text):
    out = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith(("profile", "pc ", "isr_pc ")):
            k, v = line.split("=", 1)
            out[k.strip()] = v.strip()
    return out


def symbols(elf):
    res = run(["arm-none-eabi-nm", "-S", elf])
    table = {}
    for line in res.stdout.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            table[parts[-1]] = (int(parts[0], 16), parts[-2])
    return table


def emulate(args, elf, *extra):
    res = run([args.emu, "--elf", elf, *extra])
    fig = figures(res.stdout)
    if res.returncode != 0 or fig.get("fault"):
        print(res.stdout[-3000:], res.stderr[-3000:])
        fail(f"emulation of {os.path.basename(elf)} failed: {fig.get('fault', res.returncode)}")
    return fig, res.stdout


def stack_report(elf):
    path = os.path.splitext(elf)[0] + ".stack.txt"
    if not os.path.exists(path):
        fail(f"{path} missing: the target build writes it after linking")
    text = open(path).read()
    m = re.search(r"WORST_CASE_STACK=(\d+)", text)
    per = {ctx: int(n) for ctx, n in re.findall(r"^(foreground|UART interrupt|ADC interrupt)\s+(\d+) bytes", text, re.M)}
    return int(m.group(1)), per, text


def check_image_fits(args):
    sym = symbols(args.elf)
    flash = sym["__flash_used"][0]
    static = sym["__static_ram"][0]
    worst, per, _ = stack_report(args.elf)
    worst += 4  # the sentinel below the stack
    print(f"flash {flash} bytes (budget {FLASH_BUDGET})")
    print(f"static RAM {static} bytes, worst-case stack {worst - 4} bytes and its sentinel, sum {static + worst} "
          f"(budget {RAM_BUDGET}, margin {RAM_SIZE - static - worst} of {RAM_SIZE})")
    sizes = run(["arm-none-eabi-nm", "-S", "--size-sort", args.elf]).stdout
    print("static RAM by symbol:")
    for line in sizes.splitlines():
        p = line.split()
        if len(p) == 4 and p[2] in "bBdD":
            print(f"  {int(p[1], 16):4d}  {p[3]}")
    if flash > FLASH_BUDGET:
        fail("flash budget exceeded")
    if static + worst > RAM_BUDGET:
        fail("RAM budget exceeded")


def check_no_float_or_ldiv(args):
    linked = [name for name in symbols(args.elf) if FORBIDDEN.match(name)]
    mapfile = os.path.splitext(args.elf)[0] + ".map"
    text = open(mapfile).read()
    # Archive members the linker pulled in from the compiler's support library.
    members = sorted(set(re.findall(r"libgcc\.a\(([^)]+)\)", text)))
    bad_members = [m for m in members if re.search(r"(divdi3|moddi3|divmoddi4|dp-|sf|df|fp|float|fix)", m)]
    print("support routines linked from libgcc:", ", ".join(members) or "none")
    runtime = [name for name in symbols(args.elf)
               if re.match(r"^(malloc|free|_sbrk|_malloc_r|_free_r|__cxa_\w+|_ZTI\w*|_ZTS\w*|__gxx_personality\w*|_Unwind_\w+|abort)$", name)]
    if runtime:
        fail("heap, exception or RTTI support linked: " + ", ".join(runtime))
    if linked or bad_members:
        fail("floating-point or 64-bit division routines linked: " + ", ".join(linked + bad_members))


def check_vector_table(args):
    sym = symbols(args.elf)
    res = run(["arm-none-eabi-objcopy", "-O", "binary", "-j", ".vectors", args.elf, "/dev/stdout"], text=False)
    data = res.stdout
    if len(data) != 48 * 4:
        fail(f"vector table is {len(data)} bytes, expected 192")
    words = struct.unpack("<48I", data)
    def fn(name):
        return sym[name][0] | 1
    expect = {0: sym["__stack_top"][0], 1: fn("Reset_Handler"), 2: fn("NMI_Handler"), 3: fn("HardFault_Handler"),
              16 + 4: fn("ADC0_IRQHandler"), 16 + 15: fn("UART0_IRQHandler")}
    for i, w in enumerate(words):
        want = expect.get(i, fn("Default_Handler"))
        if w != want:
            fail(f"vector entry {i} is {w:#010x}, expected {want:#010x}")
    dis = run(["arm-none-eabi-objdump", "-d", "--no-show-raw-insn", args.elf]).stdout
    m = re.search(r"<Default_Handler>:\n\s*([0-9a-f]+):\s+wfe\n\s*[0-9a-f]+:\s+b\.n\s+([0-9a-f]+)", dis)
    if not m or m.group(1) != m.group(2):
        fail("Default_Handler is not an endless wait (for the watchdog)")
    print(f"vector table: SP {words[0]:#010x} (__stack_top), reset, NMI, HardFault, IRQ 4 ADC0_IRQHandler, "
          "IRQ 15 UART0_IRQHandler, 43 entries Default_Handler (waits for the watchdog)")


# What the image must have set up when it starts the sample timer (emuboard.h encodings).
EXPECTED_SETUP = {
    "nvic_enabled": 0x8010,        # lines 4 (ADC) and 15 (UART) only
    "nvic_pending": 0,             # a start-up UART request was discarded; no ADC yet
    "adc_priority_byte": 64,       # priority 1 in the top two bits
    "uart_priority_byte": 192,     # priority 3
    "timer_load": 5999,            # 6000 cycles of 24 MHz: 4000 pairs a second
    "timer_mode": 2,               # periodic
    "timer_pubchan": 1,
    "adc_subchan": 1,              # triggered by the timer's channel
    "adc_seq": 0x1005,             # repeat, event trigger, memories 0 to 1, 12-bit unsigned
    "adc_memctl0": 0x0,            # channel 0, VDDA, sample time 0, next converts at once
    "adc_memctl1": 0x01001001,     # channel 1, sample time 1, next waits for a trigger
    "adc_scomp0": 12,
    "adc_scomp1": 12,
    "adc_imask": 0x201,            # memory 1 loaded and overflow, nothing else
    "adc_enc": 1,
    "uart_ctl": 0x19,              # enabled, receiver and transmitter on
    "uart_imask": 0x412,           # byte received, overrun and framing errors
    "uart_bit_rate": 115246,       # 24 MHz / (16 x (13 + 1/64))
    "gpioa_doe": 0x800,            # pin 11 driven
    "gpioa_dout": 0,               # low
    "vref_ctl": 1,                 # reference on, 2.5 V buffer code 0, no sample-and-hold
}


def check_board_setup(args):
    fig, _ = emulate(args, args.elf, "--seconds", "0.01")
    bad = []
    for k, want in EXPECTED_SETUP.items():
        got = int(fig["setup_" + k], 16)
        print(f"{k} = {got:#x}" + ("" if got == want else f"   expected {want:#x}"))
        if got != want:
            bad.append(k)
    print(f"start-up: {fig['startup_cycles']} cycles from reset to the timer start")
    if bad:
        fail("board set-up differs: " + ", ".join(bad))


def check_stack_budget(args):
    worst, per, text = stack_report(args.elf)
    print(text)
    sym = symbols(args.elf)
    static = sym["__static_ram"][0]
    # Many start bytes at an odd period so that UART interrupts land everywhere, including
    # under the deepest foreground calls, and ADC interrupts on top of them.
    fig, _ = emulate(args, args.elf, "--seconds", "6.5", "--uart-every", "0.137")
    depth = {k: int(fig[f"stack_depth_{k}"]) for k in ("thread", "uart", "adc")}
    painted = int(fig["stack_painted"])
    seen = int(fig["stack_depth_seen"])
    bound = int(fig["stack_nested_bound"])
    print(f"emulator: foreground {depth['thread']}, UART {depth['uart']}, ADC {depth['adc']} bytes; "
          f"deepest seen {seen}, painted {painted}; measured contexts nested with frames {bound}")
    print(f"call graph: foreground {per['foreground']}, UART {per['UART interrupt']}, "
          f"ADC {per['ADC interrupt']}, worst nested {worst}")
    if depth["thread"] > per["foreground"] or depth["uart"] > per["UART interrupt"] or depth["adc"] > per["ADC interrupt"]:
        fail("a context used more stack in the emulator than the call graph allows")
    if painted > worst or seen > worst or bound > worst:
        fail("the emulator measured more stack than the call-graph worst case")
    if painted != seen:
        fail(f"painting ({painted}) and SP tracking ({seen}) disagree")
    if static + worst > RAM_BUDGET:
        fail("static RAM + worst-case stack above the budget")


def edge_samples(path, seed, seconds):
    rnd = random.Random(seed)
    out = bytearray()
    for k in range(int(4000 * seconds)):
        t = k / 4000.0
        seg = (k // 3000) % 7
        if seg == 0:  # random results: glitches, implausible cycles
            i, v = rnd.randint(0, 4095), rnd.randint(0, 4095)
        elif seg == 1:  # full-scale square wave at 47 Hz
            v = 4095 if math.sin(2 * math.pi * 47 * t) >= 0 else 0
            i = rnd.choice([0, 4095, 2048])
        elif seg == 2:  # 62 Hz with a harmonic, clipped
            v = 2048 + 2100 * math.sin(2 * math.pi * 62 * t) + 300 * math.sin(2 * math.pi * 186 * t)
            i = 2048 + 1900 * math.sin(2 * math.pi * 62 * t - 1.0)
        elif seg == 3:  # ramps through exact zero
            v, i = 2048 + (k % 80 - 40) * 50, 2048 + (k % 7) * 3
        elif seg == 4:  # 49.3 Hz, current lagging
            v = 2048 + 1860 * math.sin(2 * math.pi * 49.3 * t)
            i = 2048 + 545 * math.sin(2 * math.pi * 49.3 * t - 0.6)
        elif seg == 5:  # DC: the interval ends by its sample count
            v, i = 3000, 100
        else:  # 50 Hz with small random noise
            v = 2048 + 1860 * math.sin(2 * math.pi * 50 * t) + rnd.uniform(-3, 3)
            i = 2048 - 545 * math.sin(2 * math.pi * 50 * t + 0.3) + rnd.uniform(-3, 3)
        out += struct.pack("<HH", min(4095, max(0, round(i))), min(4095, max(0, round(v))))
    with open(path, "wb") as f:
        f.write(out)


def digests(cmd):
    res = run(cmd)
    fig = figures(res.stdout)
    if res.returncode != 0 or fig.get("fault"):
        print(res.stdout[-3000:], res.stderr[-3000:])
        fail(f"{os.path.basename(cmd[0])} failed ({res.returncode})")
    return fig


def first_difference(args, samples, trim):
    """Number of the first ADC interrupt after which the two states differ."""
    traces = []
    for cmd in ([args.emu, "--elf", args.elf], [args.engine]):
        res = run(cmd + ["--samples", samples, "--trim", str(trim), "--digest-trace"])
        traces.append(re.findall(r"^irq (\d+) digest (\w+)$", res.stderr, re.M))
    for (n, a), (_, b) in zip(*traces):
        if a != b:
            return n
    return None


def check_isr_matches_engine(args):
    for seed, trim in ((1, 0), (2, -37), (3, 2047), (4, -2048)):
        samples = os.path.join(args.work, f"edge{seed}.bin")
        edge_samples(samples, seed, 30)
        # Start bytes throughout, so that frames are sent and the UART interrupt nests.
        image = digests([args.emu, "--elf", args.elf, "--samples", samples, "--trim", str(trim), "--digest",
                         "--uart-every", "2.7"])
        engine = digests([args.engine, "--samples", samples, "--trim", str(trim)])
        keys = ("adc_irqs", "isr_digest", "result_digest", "hand_overs")
        print(f"seed {seed} trim {trim}: " + ", ".join(f"{k} {image[k]} / {engine[k]}" for k in keys)
              + " (image / host engine)")
        if any(image[k] != engine[k] for k in keys):
            n = first_difference(args, samples, trim)
            fail("the image's ADC handler and the host engine disagree"
                 + (f", first after interrupt {n}" if n else ""))


def compare_with_sim(args, samples, tag, extra=()):
    sim = run([args.sim, "--samples", samples, "--stdout", "--start"], text=False)
    if sim.returncode != 0:
        fail(f"acfront-sim failed ({sim.returncode}): {sim.stderr.decode(errors='replace')[-2000:]}")
    tx = os.path.join(args.work, os.path.basename(samples) + ".emu.tx")
    fig, _ = emulate(args, args.elf, "--samples", samples, "--tx", tx, *extra)
    size = int(fig["frame_size"])
    emu_bytes = open(tx, "rb").read()
    sim_bytes = sim.stdout
    n = min(len(emu_bytes), len(sim_bytes)) // size
    print(f"{tag}: emulated image {len(emu_bytes)} bytes, acfront-sim {len(sim_bytes)} bytes, "
          f"{n} complete frames compared")
    if n < 10:
        fail("fewer than 10 complete frames to compare")
    if abs(len(emu_bytes) - len(sim_bytes)) >= size:
        fail("the two sent a different number of frames")
    for k in range(n):
        a, b = emu_bytes[size * k:size * (k + 1)], sim_bytes[size * k:size * (k + 1)]
        if a != b:
            fail(f"frame {k} differs:\n  emu {a.hex()}\n  sim {b.hex()}")


def mains_samples(args, name, seconds, phase):
    """230 V, 5 A, 50 Hz pairs of acfront-emu's synthetic source, written to the work folder."""
    samples = os.path.join(args.work, name)
    res = run([args.emu, "--write-samples", samples, "--seconds", seconds, "--volts", "230",
               "--amps", "5", "--hertz", "50", "--phase", phase])
    if res.returncode != 0:
        fail("cannot write the samples: " + res.stderr)
    return samples


def check_frames_match_sim(args):
    samples = mains_samples(args, "mains_230V_5A.bin", "10.5", "30")
    compare_with_sim(args, samples, "230 V / 5 A / 50 Hz, 30 degrees")
    # The edge cases of isr_matches_engine, with start bytes arriving throughout as well.
    edge = os.path.join(args.work, "edge_sim.bin")
    edge_samples(edge, 11, 21)
    compare_with_sim(args, edge, "edge cases", ("--uart-every", "1.9"))
    print("frames byte-identical")


def crc16(data, crc=0xFFFF):
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def command(op, arguments=b""):
    """A calibration command as firmware/protocol/calibration_line.h lays it out."""
    body = bytes([len(arguments) + 1, op]) + arguments
    crc = crc16(body)
    return bytes([0xC5]) + body + bytes([crc & 0xFF, crc >> 8])


def check_commands_match_host(args):
    samples = mains_samples(args, "mains_commands.bin", "9.5", "60")
    constants = struct.pack("<IIIIh", 0x00AF8A93, 0x000DB30F, 0x2593C25C, 0x258B96C6, -682)
    write = command(0x02, constants)
    # Seconds after the timer start (intervals end about each whole second): a write cut
    # short with noise after it, then a quiet interval for the receiver to time out; a write
    # with a start byte in place of a CRC byte; read, write, read, reset.
    runs = [(1.3, b"\x00\x13" + write[:11] + b"\x7f"), (3.3, write[:-1] + b"\x22"), (4.3, command(0x01)),
            (5.3, write), (6.3, command(0x01)), (7.3, command(0x03))]
    rx = []
    for at, data in runs:
        rx += ["--rx-at", f"{at}:{data.hex()}"]
    sectors = {}
    sent = {}
    for who in ("emu", "host"):
        sector = os.path.join(args.work, f"commands_{who}.sector")
        tx = os.path.join(args.work, f"commands_{who}.tx")
        if os.path.exists(sector):
            os.remove(sector)
        if who == "emu":
            fig, _ = emulate(args, args.elf, "--samples", samples, "--start-at", "0.5", "--flash", sector,
                             "--tx", tx, *rx)
        else:
            res = run([args.engine, "--samples", samples, "--start-at", "0.5", "--flash", sector, "--tx", tx, *rx])
            if res.returncode != 0:
                fail(f"acfront-engine-digest failed ({res.returncode}): {res.stderr[-2000:]}")
        sectors[who] = open(sector, "rb").read()
        sent[who] = open(tx, "rb").read()
    size = int(fig["frame_size"])
    chunks = [sent["emu"][k:k + size] for k in range(0, len(sent["emu"]), size)]
    replies = [c for c in chunks if c[0] == 0xA6]
    print(f"emulated image and host firmware: {len(sent['emu'])} and {len(sent['host'])} bytes, "
          f"{len(chunks) - len(replies)} frames and {len(replies)} replies")
    if len(sent["emu"]) != len(sent["host"]):
        fail("the two sent a different number of bytes")
    # Replies and every frame before the first flash command byte for byte. The host board
    # does not stall, the chip loses the pairs of the stall: the interval of a stall is held
    # on both, but the filters carry a trace of it into the frames after, so those are
    # compared by value.
    flashed = False
    worst = 0.0
    fields = ("VRMS", "IRMS", "frequency", "P", "Q", "S", "PF")
    for k, (a, b) in enumerate(zip(chunks, [sent["host"][i:i + size] for i in range(0, len(sent["host"]), size)])):
        if a[0] == 0xA6 or not flashed:
            if a != b:
                fail(f"chunk {k} differs:\n  emu  {a.hex()}\n  host {b.hex()}")
            flashed = flashed or (a[0] == 0xA6 and a[1] in (0x02, 0x03))
            continue
        va, vb = struct.unpack("<IIHqqqi", a[1:]), struct.unpack("<IIHqqqi", b[1:])
        for name, x, y in zip(fields, va, vb):
            d = abs(x - y) / max(abs(y), 1) * 100
            worst = max(worst, d)
            if d > 0.05:
                fail(f"frame {k}: {name} {x} on the image, {y} on the host, {d:.4f} % apart")
    print(f"frames after a stall within {worst:.4f} % of the host's (which does not stall)")
    if sectors["emu"] != sectors["host"]:
        fail("the calibration sectors differ after the run")
    if [c[1] for c in replies] != [0x01, 0x02, 0x01, 0x03]:
        fail("replies to " + str([c[1] for c in replies]) + ", not to read, write, read, reset")
    if any(c[2] != 0 for c in replies):
        fail("a command was not carried out")
    # The log: the record of the write in its first slot, the reset's record (built-in
    # constants from now on) in the second, nothing erased.
    log = sectors["emu"]
    if len(log) != 2048 or log[32 * 2:] != b"\xff" * (2048 - 64):
        fail("the log holds more than two records after the write and the reset")
    tags = struct.unpack("<II", log[0:8]), struct.unpack("<II", log[32:40])
    if tags != ((0xCA1B0001, 1), (0xCA1BFF00, 2)):
        fail(f"the log's records are {tags}, not the write's (counter 1) and the reset's (counter 2)")
    if fig["flash_erases"] != "0" or fig["flash_programs"] != "16":
        fail(f"{fig['flash_erases']} erases and {fig['flash_programs']} programs, not 0 and 16")
    stall = int(fig["flash_stall_cycles"])
    print(f"flash: CPU stalled {stall} cycles ({stall / 24000:.2f} ms) for 16 word programs; "
          f"{fig['adc_overruns']} sample pairs lost in the stalls, the frames of the two intervals held")


def status_replies(data):
    """The meter-status replies (firmware/protocol/meter_status.h) among the bytes sent, CRC checked."""
    out = []
    for k in range(len(data) - 38):
        r = data[k:k + 39]
        if r[0] == 0xA6 and r[1] == 0x04 and crc16(r[:37]) == r[37] | r[38] << 8:
            cause, resets, kind, flags, pc, lr, xpsr, changes = struct.unpack("<BHBBIIII", r[3:24])
            out.append({"cause": cause, "resets": resets, "kind": kind, "flags": flags, "pc": pc, "lr": lr,
                        "xpsr": xpsr, "changes": changes, "losses": struct.unpack("<5H", r[24:34])})
    return out


def resets_of(fig):
    return [tuple(float(x) for x in fig[f"reset_{k}"].split(":")) for k in range(int(fig["resets"]))]


def check_resets_and_faults(args):
    """Each hang and each fault the emulated board can make: the meter resets within 2 s of it
    and sends frames again; the status command after it names the cause."""
    status = command(0x04)
    sym = symbols(args.elf)
    flash_end = sym["__flash_used"][0]
    # A clean run: fed once an interval, no reset; the status says power-on.
    fig, _ = emulate(args, args.elf, "--seconds", "4", "--start-at", "0.5", "--rx-at", f"2.3:{status.hex()}",
                     "--tx", os.path.join(args.work, "clean.tx"))
    st = status_replies(open(os.path.join(args.work, "clean.tx"), "rb").read())
    if fig["resets"] != "0" or len(st) != 1 or st[0]["cause"] != 1 or st[0]["resets"] != 0 or st[0]["kind"] != 0:
        fail(f"a clean run: {fig['resets']} resets, status {st}")
    print(f"clean run: no reset; status: power-on, writes enabled {bool(st[0]['flags'] & 1)}")
    # The transmit wait hung inside the frame of the interval ending near 4 s: the watchdog.
    tx = os.path.join(args.work, "hang.tx")
    fig, _ = emulate(args, args.elf, "--seconds", "9", "--start-at", "0.5", "--tx-hang-at", "3.5",
                     "--rx-at", f"7.3:{status.hex()}", "--tx", tx)
    resets = resets_of(fig)
    st = status_replies(open(tx, "rb").read())
    if len(resets) != 1 or resets[0][1] != 3:
        fail(f"a hung transmitter: resets {resets}, not one by the watchdog")
    hung = 3.5 + 0.6  # the first frame byte after 3.5 s goes out at the end of that interval
    print(f"hung transmitter: watchdog reset at {resets[0][0]:.3f} s; frames stopped for "
          f"{float(fig['longest_tx_gap_s']):.3f} s; {fig['intervals_with_frame']} frames")
    if resets[0][0] - hung > 2.0 or float(fig["longest_tx_gap_s"]) > 3.1 or int(fig["intervals_with_frame"]) < 6:
        fail("the meter did not come back within 2 s of the hang")
    if len(st) != 1 or st[0]["cause"] != 3 or st[0]["resets"] != 1:
        fail(f"status after the watchdog: {st}")
    # A HardFault in the foreground and in each interrupt (start bytes every 100 ms run the
    # UART interrupt): recorded and reset.
    for ctx in ("thread", "adc", "uart"):
        tx = os.path.join(args.work, f"fault_{ctx}.tx")
        fig, _ = emulate(args, args.elf, "--seconds", "8", "--start-at", "0.5", "--uart-every", "100",
                         "--fault-at", f"4:{ctx}", "--rx-at", f"6.3:{status.hex()}", "--tx", tx)
        resets = resets_of(fig)
        st = status_replies(open(tx, "rb").read())
        print(f"fault in {ctx}: reset at {resets[0][0] if resets else None}, status {st}, frames stopped for "
              f"{float(fig['longest_tx_gap_s']):.3f} s")
        if len(resets) != 1 or resets[0][1] != 4 or resets[0][0] - 4.0 > 0.01:
            fail(f"a fault in {ctx}: resets {resets}, not one software reset at once")
        if len(st) != 1 or st[0]["cause"] != 5 or st[0]["kind"] != 1 or st[0]["resets"] != 1 or st[0]["pc"] >= flash_end:
            fail(f"a fault in {ctx}: status {st}")
        if (st[0]["lr"] == 0xFFFFFFF9) != (ctx != "thread") or float(fig["longest_tx_gap_s"]) > 2.1:
            fail(f"a fault in {ctx}: the record's LR or the frames after it are wrong")
        # The stacked xPSR names the exception that was running: none, ADC (16 + 4), UART (16 + 15).
        if st[0]["xpsr"] & 0x1FF != {"thread": 0, "adc": 20, "uart": 31}[ctx]:
            fail(f"a fault in {ctx}: stacked xPSR {st[0]['xpsr']:#010x}")
    # The stack's sentinel overwritten (as an overflow that reached it): found at the end of the
    # interval, recorded as a stack overflow, reset.
    tx = os.path.join(args.work, "smash.tx")
    fig, _ = emulate(args, args.elf, "--seconds", "8", "--start-at", "0.5", "--smash-stack-at", "3.5",
                     "--rx-at", f"6.3:{status.hex()}", "--tx", tx)
    resets = resets_of(fig)
    st = status_replies(open(tx, "rb").read())
    print(f"stack sentinel overwritten at 3.5 s: resets {resets}, status {st}")
    if len(resets) != 1 or resets[0][1] != 4 or resets[0][0] - 3.5 > 1.1:
        fail("an overwritten sentinel did not reset the meter within the interval")
    if len(st) != 1 or st[0]["cause"] != 5 or st[0]["kind"] != 3:
        fail(f"status after the sentinel: {st}")
    # A flash controller that never ends a command: the write gives up, the meter measures on.
    constants = struct.pack("<IIIIh", 0x00AF8A93, 0x000DB30F, 0x2593C25C, 0x258B96C6, -682)
    tx = os.path.join(args.work, "flash_hang.tx")
    fig, _ = emulate(args, args.elf, "--seconds", "6", "--start-at", "0.5", "--flash-hang",
                     "--rx-at", f"2.3:{command(0x02, constants).hex()}", "--tx", tx)
    data = open(tx, "rb").read()
    replies = [data[k:k + 39] for k in range(0, len(data), 39) if data[k] == 0xA6]
    if fig["resets"] != "0" or len(replies) != 1 or replies[0][2] != 2 or int(fig["intervals_with_frame"]) < 4:
        fail(f"a hung flash controller: {fig['resets']} resets, replies {[r[:3].hex() for r in replies]}")
    print(f"hung flash controller: the write answered 'flash failed', {fig['intervals_with_frame']} frames, no reset")
    # The write-enable jumper fitted: the write is refused, nothing programmed.
    fig, _ = emulate(args, args.elf, "--seconds", "4", "--start-at", "0.5", "--write-protect",
                     "--rx-at", f"2.3:{command(0x02, constants).hex()}", "--tx", tx)
    data = open(tx, "rb").read()
    replies = [data[k:k + 39] for k in range(0, len(data), 39) if data[k] == 0xA6]
    if len(replies) != 1 or replies[0][2] != 6 or fig["flash_programs"] != "0":
        fail(f"write protected: replies {[r[:3].hex() for r in replies]}, {fig['flash_programs']} programs")
    print("write-enable jumper fitted: the write refused (status 6), nothing programmed")


def log_record(tag, counter, constants):
    """One record of the calibration log (calibration_line.h): tag, counter, the four scale
    factors, the sign-extended phase correction, the CRC-16 seal."""
    v, i, p, q, pc = constants
    words = struct.pack("<IIIIIIi", tag, counter, v, i, p, q, pc)
    crc = crc16(words)
    return words + struct.pack("<I", crc | ((~crc & 0xFFFF) << 16))


def check_flash_cuts(args):
    # Two histories of the log: one record in the first slot (a write programs 8 words), and
    # the first sector full with the other holding old records (a write erases the other
    # sector, then programs 8 words). A write of new constants is cut by a power loss before
    # and after each of those flash commands; the meter restarted on what the flash holds
    # then reads back the old constants, or the new after the last word.
    samples = mains_samples(args, "mains_cuts.bin", "2.6", "0")
    old = (0x00AF8A93, 0x000DB30F, 0x2593C25C, 0x258B96C6, -682)
    new = (0x00AF9000, 0x000DB000, 0x25940000, 0x258C0000, 300)
    write = command(0x02, struct.pack("<IIIIh", *new[:4], new[4]))
    erased = b"\xff" * 1024
    one = log_record(0xCA1B0001, 1, old) + b"\xff" * (1024 - 32) + erased
    full = b"".join(log_record(0xCA1B0001, 40 + k, old) for k in range(32))
    stale = b"".join(log_record(0xCA1B0001, 8 + k, new) for k in range(32))
    histories = {"one record": (one, 8), "first sector full": (full + stale, 9)}
    path = os.path.join(args.work, "cuts.sector")
    for label, (log, needed) in histories.items():
        seen = []
        for cut in range(needed + 1):
            with open(path, "wb") as f:
                f.write(log)
            extra = ["--flash-cut-after", str(cut)] if cut < needed else []
            fig, _ = emulate(args, args.elf, "--samples", samples, "--start-at", "0.5", "--flash", path,
                             "--rx-at", f"1.3:{write.hex()}", *extra)
            if cut < needed and fig["stop"] != "power cut":
                fail(f"{label}: the run cut after {cut} flash commands stopped for '{fig['stop']}'")
            erases, programs = int(fig["flash_erases"]), int(fig["flash_programs"])
            if erases + programs != min(cut, needed):
                fail(f"{label}: {erases} erases and {programs} programs before a cut after {cut}")
            tx = os.path.join(args.work, "cuts.tx")
            emulate(args, args.elf, "--samples", samples, "--start-at", "0.5", "--flash", path,
                    "--rx-at", f"1.3:{command(0x01).hex()}", "--tx", tx)
            sent = open(tx, "rb").read()
            size = int(fig["frame_size"])
            replies = [sent[k:k + size] for k in range(0, len(sent), size) if sent[k] == 0xA6]
            if len(replies) != 1:
                fail(f"{label}: {len(replies)} replies to the read after a cut after {cut}")
            source = replies[0][3]
            constants = struct.unpack("<IIIIh", replies[0][8:26])
            want = new if cut == needed else old
            if source != 1 or constants != want:
                fail(f"{label}: after a cut after {cut} of {needed} flash commands the meter reads "
                     f"source {source} constants {constants}, not {want}")
            seen.append("new" if constants == new else "old")
        print(f"{label}: a write of {needed} flash commands cut after 0 to {needed}: meter on {' '.join(seen)}")


# acfront-emu's answers to bad command lines: arguments, words its message must contain.
BAD_COMMAND_LINES = [
    (["--volts", "abc"], "--volts"),
    (["--seconds", "-1"], "--seconds"),
    (["--trim", "40000"], "--trim"),
    (["--trim", "1.5"], "--trim"),
    (["--max-cycles", "-5"], "--max-cycles"),
    (["--uart-every", "0"], "--uart-every"),
    (["--start-at", "1", "--no-start"], "--no-start"),
    (["--samples", "{elf}", "--volts", "3"], "--samples"),
    (["--bogus"], "--bogus"),
]


def check_flash_busy_faults(args):
    # A flash controller that faults any read of the flash while it erases or programs (the
    # CPU not stalled): every calibration command completes from the first sector full (the
    # write erases the other), frames go on, no reset, no read of the busy flash. The same
    # write with the controller that stalls the CPU gives the pairs lost to compare.
    samples = mains_samples(args, "mains_busy.bin", "9.5", "0")
    old = (0x00AF8A93, 0x000DB30F, 0x2593C25C, 0x258B96C6, -682)
    new = (0x00AF9000, 0x000DB000, 0x25940000, 0x258C0000, 300)
    full = b"".join(log_record(0xCA1B0001, 40 + k, old) for k in range(32))
    stale = b"".join(log_record(0xCA1B0001, 8 + k, new) for k in range(32))
    write = command(0x02, struct.pack("<IIIIh", *new))
    again = command(0x02, struct.pack("<IIIIh", *old))
    runs = [(1.3, command(0x01)), (2.3, write), (4.3, command(0x01)), (5.3, again), (6.3, command(0x03)),
            (7.3, command(0x01)), (8.3, command(0x04))]
    rx = []
    for at, data in runs:
        rx += ["--rx-at", f"{at}:{data.hex()}"]
    lost = {}
    for mode in ("stall", "busy"):
        path = os.path.join(args.work, f"busy_{mode}.sector")
        tx = os.path.join(args.work, f"busy_{mode}.tx")
        with open(path, "wb") as f:
            f.write(full + stale)
        extra = ["--flash-busy-faults"] if mode == "busy" else []
        fig, _ = emulate(args, args.elf, "--samples", samples, "--start-at", "0.5", "--flash", path, "--tx", tx,
                         *rx, *extra)
        sent = open(tx, "rb").read()
        size = int(fig["frame_size"])
        chunks = [sent[k:k + size] for k in range(0, len(sent), size)]
        replies = [c for c in chunks if c[0] == 0xA6]
        frames = len([c for c in chunks if c[0] != 0xA6])
        print(f"{mode}: {fig['resets']} resets, {fig['faults_taken']} faults, "
              f"{fig['flash_busy_faults']} reads of the busy flash, {fig['flash_erases']} erases, "
              f"{fig['flash_programs']} programs, {fig['adc_overruns']} sample pairs lost, {frames} frames, "
              f"replies {[c[1:3].hex() for c in replies]}")
        if fig["resets"] != "0" or fig["flash_busy_faults"] != "0":
            fail(f"{mode}: {fig['resets']} resets, {fig['flash_busy_faults']} reads of the flash while busy")
        status = status_replies(sent)
        replies = [c for c in replies if c[1] != 0x04]
        if [c[1] for c in replies] != [0x01, 0x02, 0x01, 0x02, 0x03, 0x01] or any(c[2] != 0 for c in replies):
            fail(f"{mode}: replies {[c[1:3].hex() for c in replies]}, not read, write, read, write, reset, read done")
        if len(status) != 1:
            fail(f"{mode}: {len(status)} meter-status replies, not 1")
        # Loss counters: hand-offs skipped, intervals not sent for lost pairs, ADC overruns, UART ...
        losses = status[0]["losses"]
        print(f"{mode}: the meter counts {losses[2]} ADC overrun events, {losses[1]} intervals not sent for lost pairs")
        if losses[1] < 1 or losses[2] < 1:
            fail(f"{mode}: the lost pairs of the erase were not counted ({losses})")
        # One erase (the write onto a full sector), 8 words for each of the two writes and the reset.
        if fig["flash_erases"] != "1" or fig["flash_programs"] != "24":
            fail(f"{mode}: {fig['flash_erases']} erases and {fig['flash_programs']} programs, not 1 and 24")
        if frames < 6:
            fail(f"{mode}: {frames} frames in 9 s")
        lost[mode] = int(fig["adc_overruns"])
    print(f"sample pairs lost to one erase and 24 word programs: {lost['stall']} with the CPU stalled, "
          f"{lost['busy']} with the CPU running from RAM, interrupts masked")


def check_test_output(args):
    # 15 A at PF 1 and 230 V for 60 s: 10,000 pulses per kWh of the intervals' energy (1 %:
    # the built-in constants), each at least 2 ms high and 2 ms low; without current none.
    fig, _ = emulate(args, args.elf, "--seconds", "60", "--amps", "15")
    pulses, intervals = int(fig["test_pulses"]), int(fig["intervals"])
    expected = 230.0 * 15.0 * intervals / 360.0
    high, low = float(fig["test_pulse_min_high_ms"]), float(fig["test_pulse_min_low_ms"])
    print(f"15 A: {pulses} pulses for {intervals} intervals ({expected:.1f} expected), "
          f"shortest high {high:.3f} ms, gap {low:.3f} ms, first at {fig['test_pulse_first_s']} s")
    if abs(pulses - expected) > 0.01 * expected:
        fail(f"{pulses} pulses, {expected:.1f} expected")
    if high < 2.0 or low < 2.0:
        fail(f"a pulse {high} ms high or {low} ms low: below 2 ms")
    fig, _ = emulate(args, args.elf, "--seconds", "60", "--amps", "0")
    print(f"0 A: {fig['test_pulses']} pulses")
    if int(fig["test_pulses"]) != 0:
        fail("pulses without current")


def check_command_line(args):
    def emu(argv):
        return run([args.emu] + [a.format(elf=args.elf) for a in argv])
    for argv, word in BAD_COMMAND_LINES:
        res = emu(["--elf", "{elf}"] + argv)
        print(f"{' '.join(argv)}: exit {res.returncode}: {res.stderr.strip().splitlines()[0]}")
        if res.returncode != 2 or word not in res.stderr or "Traceback" in res.stderr or "terminate" in res.stderr:
            fail(f"acfront-emu {' '.join(argv)} should fail naming {word}")
    for argv, word in ((["--volts", "3"], "--elf"), (["--elf", "/nonexistent"], "/nonexistent"),
                       (["--elf", args.sim], "not a 32-bit ARM ELF")):
        res = emu(argv)
        print(f"{' '.join(argv)}: exit {res.returncode}: {res.stderr.strip().splitlines()[0]}")
        if res.returncode != 2 or word not in res.stderr:
            fail(f"acfront-emu {' '.join(argv)} should fail naming {word}")
    # An image without the functions the harness measures (by their C names) is refused.
    src = os.path.join(args.work, "stub.c")
    stub = os.path.join(args.work, "stub.elf")
    with open(src, "w") as f:
        f.write("void Reset_Handler(void) { for (;;) {} }\n"
                "__attribute__((section(\".vectors\"), used)) const void* vectors[2] = "
                "{(void*)0x20000400, (void*)Reset_Handler};\n")
    res = run([args.cross_gcc, "-mcpu=cortex-m0plus", "-mthumb", "-nostdlib", "-Wl,-Ttext=0x100", "-Wl,-e,Reset_Handler",
               "-Wl,--section-start=.vectors=0", "-o", stub, src])
    if res.returncode != 0:
        fail("cannot build the stub image: " + res.stderr)
    res = emu(["--elf", stub, "--seconds", "0.01"])
    print(f"stub image: exit {res.returncode}: {res.stderr.strip()}")
    if res.returncode != 2 or "DL_UART_transmitDataBlocking" not in res.stderr:
        fail("an image without DL_UART_transmitDataBlocking should be refused by name")
    res = emu(["--help"])
    if res.returncode != 0 or "--profile-isr" not in res.stdout:
        fail("--help should list every option and exit 0")


def check_vendor_route(args):
    if not args.vendor_elf:
        fail("--vendor-elf missing")
    sym = symbols(args.vendor_elf)
    worst, per, _ = stack_report(args.vendor_elf)
    static = sym["__static_ram"][0]
    print(f"flash {sym['__flash_used'][0]} bytes, static RAM {static} + worst-case stack {worst} = "
          f"{static + worst} bytes (budget {RAM_BUDGET}); ADC interrupt {per['ADC interrupt']} bytes of stack")
    if sym["__flash_used"][0] > FLASH_BUDGET or static + worst > RAM_BUDGET:
        fail("the vendor route's image is over its budgets")
    samples = os.path.join(args.work, "edge_vendor.bin")
    edge_samples(samples, 5, 21)
    image = digests([args.emu, "--elf", args.vendor_elf, "--samples", samples, "--trim", "-37", "--digest"])
    engine = digests([args.engine, "--samples", samples, "--trim", "-37"])
    for k in ("adc_irqs", "isr_digest", "result_digest", "hand_overs"):
        print(f"{k}: {image[k]} / {engine[k]} (image / host engine)")
        if image[k] != engine[k]:
            fail("the vendor route's ADC handler and the host engine disagree")
    fig, _ = emulate(args, args.vendor_elf, "--seconds", "10.5", "--phase", "30", "--start-at", "3")
    print(f"ADC interrupt min/median/max {fig['adc_irq_cycles_min']}/{fig['adc_irq_cycles_median']}/"
          f"{fig['adc_irq_cycles_max']} cycles, load {fig['cpu_load_percent']} %")


# Functions whose instructions count toward their caller's block in the interrupt profile.
HELPERS = re.compile(r"(^|\s)(iq_detail::|emuboard::)")


def isr_blocks(args, out, irqs):
    """Cycles of the ADC interrupt per block of the handler: each instruction counts toward
    the innermost function (inlined or not) it comes from, helpers toward their caller."""
    pcs = [(int(a, 16), int(c), int(n)) for a, c, n in re.findall(r"^isr_pc 0x([0-9a-f]+)\s+(\d+)\s+(\d+)", out, re.M)]
    res = run([args.addr2line, "-a", "-i", "-f", "-C", "-e", args.elf] + [hex(a) for a, _, _ in pcs])
    frames, current = {}, None
    lines = res.stdout.splitlines()
    k = 0
    while k < len(lines):
        if re.match(r"^0x[0-9a-f]+$", lines[k]):
            current = int(lines[k], 16)
            frames[current] = []
            k += 1
        else:
            frames[current].append(lines[k].split("(")[0])
            k += 2  # function, then file:line
    blocks = {}
    for a, cycles, _ in pcs:
        names = [f for f in frames.get(a, []) if not HELPERS.match(f)] or ["?"]
        blocks[names[0]] = blocks.get(names[0], 0) + cycles
    sym = symbols(args.elf)
    runs = {a: n for a, _, n in pcs}
    print("ADC interrupt by block (cycles per interrupt; functions of their own: calls, cycles per call):")
    print(f"  {2 * 15:7.1f}  exception entry and return")
    for name, cycles in sorted(blocks.items(), key=lambda kv: -kv[1]):
        calls = ""
        entry = next((v[0] for k2, v in sym.items() if v[1] in "tT" and demangle(k2) == name), None)
        if entry is not None and runs.get(entry & ~1) and name != "ADC0_IRQHandler":
            n = runs[entry & ~1]
            calls = f"   ({n} calls, {cycles / n:.1f} cycles per call)"
        print(f"  {cycles / irqs:7.1f}  {name}{calls}")
    total = sum(blocks.values()) / irqs + 30
    print(f"  {total:7.1f}  in all (mean of {irqs} interrupts)")


def demangle(name):
    return run(["c++filt", "-p", name]).stdout.strip() if name.startswith("_Z") else name


def check_benchmark(args):
    # Telemetry starts 3 s in, so that intervals without and with the frame are measured.
    fig, out = emulate(args, args.elf, "--seconds", "10.5", "--volts", "230", "--amps", "5",
                       "--hertz", "50", "--phase", "30", "--start-at", "3", "--profile", "--profile-isr")
    keys = ["adc_irq_cycles_min", "adc_irq_cycles_median", "adc_irq_cycles_max", "adc_load_percent",
            "foreground_cycles_no_frame_median", "foreground_cycles_with_frame_median",
            "foreground_cycles_with_frame_excl_busywait_median", "uart_irq_cycles_max",
            "cpu_load_percent", "cpu_load_incl_busywait_percent", "adc_overruns", "intervals",
            "intervals_with_frame", "simulated_seconds", "startup_cycles"]
    for k in keys:
        print(f"{k} = {fig[k]}")
    for line in out.splitlines():
        if line.startswith("profile_adc") or line.startswith("profile_thread"):
            print(line)
    isr_blocks(args, out, int(fig["adc_irqs"]))
    worst, _, _ = stack_report(args.elf)
    sym = symbols(args.elf)
    print(f"flash {sym['__flash_used'][0]} bytes, static RAM {sym['__static_ram'][0]} bytes, "
          f"worst-case stack {worst} bytes")
    # The cycle goals are reported, not enforced: a figure above its goal is a reason to
    # profile, not a broken build. Overwritten results are a fault and fail the check.
    missed = []
    if int(fig["adc_irq_cycles_median"]) > GOAL_ADC_MEDIAN:
        missed.append(f"ADC interrupt median above {GOAL_ADC_MEDIAN} cycles")
    if int(fig["adc_irq_cycles_max"]) > GOAL_ADC_MAX:
        missed.append(f"ADC interrupt maximum above {GOAL_ADC_MAX} cycles")
    if float(fig["cpu_load_percent"]) > GOAL_LOAD:
        missed.append(f"average load above {GOAL_LOAD} %")
    print("goals: " + ("; ".join(missed) if missed else
                       f"met (median <= {GOAL_ADC_MEDIAN}, max <= {GOAL_ADC_MAX} cycles, load <= {GOAL_LOAD} %)"))
    if int(fig["adc_overruns"]) != 0:
        fail("ADC results overwritten before they were read")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("check")
    ap.add_argument("--elf", required=True)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--engine", required=True, help="acfront-engine-digest")
    ap.add_argument("--sim", required=True)
    ap.add_argument("--addr2line", default="arm-none-eabi-addr2line")
    ap.add_argument("--cross-gcc", default="arm-none-eabi-gcc")
    ap.add_argument("--vendor-elf", help="the image of the vendor route (vendor_route)")
    ap.add_argument("--work", default=".")
    args = ap.parse_args()
    if not os.path.exists(args.elf):
        fail(f"{args.elf} missing: the host build makes it (target acfront-image)")
    os.makedirs(args.work, exist_ok=True)
    globals()["check_" + args.check](args)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
