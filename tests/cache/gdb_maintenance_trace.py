"""Runs inside gdb-multiarch (gdb -x): attaches to a QEMU gdb stub and
traces one of two things, as the configuration asks.

A routine: waits until the test program enters one routine of the cache
layer, then runs the routine once per entry of the configuration's "runs"
with the registers given, forcing the values that identification-register
reads return, and records each traced instruction it executes (the
maintenance operations with their operand registers), and memory words given
before and after the run.

A flow ("flow" in the configuration): lets the program run from its first
instruction and records, at each hooked address, the hook's name with the
registers asked for, until it reaches one of the stop addresses; there it
records the stop and lets the program run on undisturbed.

Writes what it recorded as JSON."""

import json
import os
import time

import gdb  # provided by gdb itself

config = json.load(open(os.environ["CACHE_TRACE_CONFIG"]))


def reg(name):
    return int(gdb.parse_and_eval("$" + name)) & 0xFFFFFFFF


def set_reg(name, value):
    gdb.execute("set $%s = %d" % (name, value & 0xFFFFFFFF))


current = {"trace": [], "overrides": {}}


class Hook(gdb.Breakpoint):
    """Acts at an address and lets the processor go on."""

    def __init__(self, address, action):
        super().__init__("*%d" % address, internal=True)
        self.action = action

    def stop(self):
        self.action()
        return False


def tracer(name, register):
    return lambda: current["trace"].append([name, reg(register)])


def overrider(address):
    def act():
        rule = current["overrides"].get(str(address))
        if rule is None:
            return
        value = reg(rule["reg"])
        if "copy" in rule:
            value = reg(rule["copy"])
        if "value" in rule:
            value = rule["value"]
        value &= rule.get("and", 0xFFFFFFFF)
        value |= rule.get("or", 0)
        set_reg(rule["reg"], value)
    return act


def trace_flow(flow):
    """Records [name, {register: value}] at every hook the program passes,
    up to the first stop address; a run that ends before it has no stop."""
    events = []

    def recorder(name):
        return lambda: events.append([name, {r: reg(r) for r in flow["registers"]}])

    points = [Hook(int(address), recorder(name)) for address, name in flow["hooks"].items()]
    points += [gdb.Breakpoint("*%d" % address, internal=True) for address in flow["stops"]]
    try:
        gdb.execute("continue", to_string=True)
        stopped = reg("pc") in flow["stops"]
    except gdb.error:
        stopped = False
    if stopped:
        recorder("stop")()
    with open(os.environ["CACHE_TRACE_RESULT"], "w") as f:
        json.dump(events, f)
    if stopped:
        for point in points:
            point.delete()
        gdb.execute("detach", to_string=True)


def trace_routine():
    """Runs the routine once per entry of "runs" and records its traces."""
    entry = gdb.Breakpoint("*%d" % config["entry"], internal=True)
    gdb.execute("continue", to_string=True)
    entry.delete()
    return_address = reg("lr")
    state = {name: reg(name) for name in ("r4", "r9", "sp")}

    for address, (name, register) in config["trace"].items():
        Hook(int(address), tracer(name, register))
    for address in config["override_points"]:
        Hook(address, overrider(address))
    # Every run ends where the routine returns to its caller.
    returned_point = gdb.Breakpoint("*%d" % return_address, internal=True)

    results = []
    for run in config["runs"]:
        current["trace"] = []
        current["overrides"] = run.get("overrides", {})
        for name, value in state.items():
            set_reg(name, value)
        for name, value in run["regs"].items():
            set_reg(name, value)
        if run["pending"]:
            set_reg("r4", state["r4"] | 1)
        for address, value in run.get("write", {}).items():
            gdb.execute("set *(unsigned int *)%s = %d" % (address, value))
        set_reg("lr", return_address)
        set_reg("pc", config["entry"])
        gdb.execute("continue", to_string=True)
        if reg("pc") != return_address:
            raise SystemExit("the routine stopped at 0x%x instead of its return" % reg("pc"))
        memory = {address: int(gdb.parse_and_eval("*(unsigned int *)%s" % address)) & 0xFFFFFFFF
                  for address in run.get("read", [])}
        results.append({"trace": current["trace"], "memory": memory})

    with open(os.environ["CACHE_TRACE_RESULT"], "w") as f:
        json.dump(results, f)
    gdb.execute("kill")


gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("set architecture arm")
for attempt in range(50):
    try:
        gdb.execute("target remote 127.0.0.1:%d" % config["port"], to_string=True)
        break
    except gdb.error:
        time.sleep(0.1)
else:
    raise SystemExit("could not reach the QEMU gdb stub")

if "flow" in config:
    trace_flow(config["flow"])
else:
    trace_routine()
