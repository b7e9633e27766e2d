#!/usr/bin/env python3
"""Runs the Linux build's storage, network and processes workers on this machine and compares
their fragments with what independent tools and files say: the volume of / and its size
against df, its kind against lsblk and its disk's driver, the adapter count against
ip addr (also in a private network namespace), the process count against the numeric entries of /proc, and (as root) the
process list of a private /proc mounted with hidepid. Free space and the process count move
while the test runs; they are compared within a margin."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

GIB = 1 << 30
# Link types (as ip names them) that the collector leaves out: loopback and tunnels.
LEFT_OUT_LINK_TYPES = {"loopback", "ipip", "tunnel6", "sit", "gre", "none"}
# Links made in a private network namespace: two connected pairs, one end of the second down.
PRIVATE_LINKS = ("ip link add v0 type veth peer name v1 && ip link add v2 type veth peer name v3"
                 " && ip addr add 10.9.0.1/24 dev v0 && ip addr add 10.9.1.1/24 dev v2"
                 " && ip link set v0 up && ip link set v1 up && ip link set v2 up")


def collect(program, work, module):
    path = os.path.join(work, module + ".json")
    subprocess.run([program, "--collect", module, "--out", path], check=True, timeout=60, cwd=work)
    with open(path, "rb") as written:
        return json.loads(written.read())


def df(path):
    """Source, size and available bytes of the file system holding path, from df."""
    lines = subprocess.run(["df", "-B1", "--output=source,size,avail", path], check=True,
                           capture_output=True, text=True).stdout.splitlines()
    source, size, avail = lines[1].split()
    return source, int(size), int(avail)


VIRTUAL_DRIVERS = {"virtio_blk", "vbd"}
VIRTUAL_WORDS = ("QEMU", "VBOX", "VMWARE", "MSFT")


def disk_of(source):
    """Name, rotation flag, vendor and model of the whole disk under a block device, from
    lsblk; nothing when lsblk does not know the device."""
    result = subprocess.run(["lsblk", "-J", "-s", "-o", "NAME,ROTA,MODEL,VENDOR,TYPE", source],
                            capture_output=True, text=True)
    if result.returncode != 0:
        return None
    pending = json.loads(result.stdout)["blockdevices"]
    while pending:
        device = pending.pop(0)
        if device["type"] == "disk":
            return device
        pending.extend(device.get("children", []))
    return None


def expected_kind(disk):
    """Type and type source that the disk's sysfs and lsblk figures call for."""
    name = disk["name"]
    driver = os.path.basename(os.path.realpath(f"/sys/block/{name}/device/driver"))
    words = f"{disk.get('vendor') or ''} {disk.get('model') or ''}".upper()
    if name.startswith("nvme"):
        return "NVMe", "bus_or_unknown"
    if name.startswith("mmcblk"):
        return "eMMC", "bus_or_unknown"
    if driver in VIRTUAL_DRIVERS or any(word in words.split() for word in VIRTUAL_WORDS):
        return "UNKNOWN", "bus_or_unknown"
    return ("HDD" if disk["rota"] in (True, "1") else "SSD"), "seek_penalty"


def expected_network(links):
    """Adapter count and active adapters from `ip -j addr` of the same namespace."""
    counted = [link for link in links if link.get("link_type") not in LEFT_OUT_LINK_TYPES]
    active = [link for link in counted
              if link.get("operstate") == "UP" and link.get("addr_info")]
    return min(len(counted), 128), len(active)


def network_in_private_namespace(program, work):
    """The network fragment of a worker in a new network namespace (unshare -rn, no root
    needed) holding PRIVATE_LINKS, and `ip -j addr` of that namespace while the worker ran."""
    path = os.path.join(work, "network-private.json")
    # The kernel settles a new link's state and link-local address a moment after it is up: ip
    # reads the table just before and just after the worker, and a run in which the two differ
    # is made again.
    script = (f'{PRIVATE_LINKS} || exit 90; sleep 0.2; ip -j addr; "$@" || exit 91; echo; '
              'ip -j addr')
    for _ in range(5):
        result = subprocess.run(["unshare", "-rn", "sh", "-c", script, "sh", program,
                                 "--collect", "14-network", "--out", path],
                                capture_output=True, text=True, timeout=60, cwd=work)
        if result.returncode != 0:
            raise RuntimeError(f"unshare -rn: {result.returncode} {result.stderr}")
        before, after = (json.loads(text) for text in result.stdout.split("\n\n"))
        if expected_network(before) == expected_network(after):
            break
    with open(path, "rb") as written:
        return json.loads(written.read())["network"], after


def process_ids():
    return sum(1 for name in os.listdir("/proc") if name.isdigit())


# The shell, its three sleepers and the worker.
PRIVATE_PROCESSES = 5
UNPRIVILEGED = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def processes_in_private_proc(program, work, hidepid, unprivileged):
    """The processes fragment of a worker run in a new PID namespace whose /proc is mounted
    with this hidepid value. The namespace holds PRIVATE_PROCESSES processes of root's while
    the worker runs, the worker included."""
    path = os.path.join(work, f"processes-{hidepid}-{unprivileged}.json")
    worker = (UNPRIVILEGED if unprivileged else []) + [
        program, "--collect", "15-processes", "--out", path]
    # A few sleepers of root's, so that there is something to hide.
    script = ("mount -o remount,hidepid=$0 /proc || exit 90; for i in 1 2 3; do sleep 30 & done; "
              "\"$@\"; status=$?; kill $(jobs -p); exit $status")
    result = subprocess.run(["unshare", "--mount", "--pid", "--fork", "--mount-proc", "sh", "-c",
                             script, hidepid] + worker,
                            capture_output=True, text=True, timeout=60, cwd=work)
    if result.returncode != 0:
        raise RuntimeError(f"unshare with hidepid={hidepid}: {result.returncode} {result.stderr}")
    with open(path, "rb") as written:
        return json.loads(written.read())["processes"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    options = parser.parse_args()
    program = os.path.abspath(options.program)
    work = tempfile.mkdtemp(prefix="vatreluxino-tools-")
    checks = []

    def check(what, ok, detail):
        checks.append((what, ok, detail))
        print(("ok   " if ok else "FAIL ") + what + ("" if ok else ": " + detail))

    try:
        volumes = collect(program, work, "12-storage-basic")
        source, size, avail = df("/")
        root = [v for v in volumes if v["volume"] == "/"]
        if source.startswith("/dev/"):
            check("the volume of / is listed", len(root) == 1, json.dumps(volumes))
        for volume in volumes:
            source, size, avail = df(volume["volume"])
            disk = disk_of(source) if source.startswith("/dev/") else None
            if disk is not None:
                kind = expected_kind(disk)
                check(f"kind of {volume['volume']} agrees with lsblk and the disk's driver",
                      (volume["type"], volume["type_source"]) == kind,
                      f"{volume['type']}/{volume['type_source']} against {kind} for {disk}")
            check(f"capacity of {volume['volume']} agrees with df",
                  volume["capacity_gb"] is not None
                  and abs(volume["capacity_gb"] - size / GIB) <= 0.006,
                  f"{volume['capacity_gb']} GiB against {size} bytes")
            check(f"free space of {volume['volume']} agrees with df",
                  volume["free_gb"] is not None and abs(volume["free_gb"] - avail / GIB) <= 1.0,
                  f"{volume['free_gb']} GiB against {avail} bytes")

        network = collect(program, work, "14-network")["network"]
        links = json.loads(subprocess.run(["ip", "-j", "addr"], check=True, capture_output=True,
                                          text=True).stdout)
        counted, active = expected_network(links)
        check("adapter count agrees with ip addr",
              network["adapter_count"] == counted, f"{network} against {counted}")
        check("connected means an active adapter",
              network["connected"] == (network["active_adapters"] > 0)
              and network["active_adapters"] <= network["adapter_count"], json.dumps(network))

        if shutil.which("unshare") is None or subprocess.run(
                ["unshare", "-rn", "true"], capture_output=True).returncode != 0:
            print("skip the private network namespace: this account may not make one "
                  "(unshare -rn)")
        else:
            private, links = network_in_private_namespace(program, work)
            counted, active = expected_network(links)
            check("adapters of a private network namespace agree with its ip addr",
                  (private["adapter_count"], private["active_adapters"]) == (counted, active)
                  and counted == 4 and private["connected"] is True,
                  f"{private} against {counted} counted, {active} active: {links}")

        before = process_ids()
        processes = collect(program, work, "15-processes")["processes"]
        after = process_ids()
        low, high = min(before, after) - 10, max(before, after) + 10
        check("process count agrees with /proc",
              min(low, 1024) <= processes["count"] <= min(high, 1024),
              f"{processes['count']} against {before} before and {after} after")
        check("measured processes are counted",
              len(processes["top_memory"]) <= min(10, processes["measured"])
              and processes["measured"] <= processes["count"], json.dumps(processes))

        if os.geteuid() != 0 or shutil.which("unshare") is None:
            print("skip hidepid rows: they need root and unshare to mount a private /proc")
        else:
            os.chmod(work, 0o777)
            hidden = processes_in_private_proc(program, work, "invisible", True)
            check("a /proc that hides processes from the scan is not complete",
                  hidden["complete"] is False, json.dumps(hidden))
            as_root = processes_in_private_proc(program, work, "invisible", False)
            check("root sees the whole list of a hiding /proc",
                  as_root["complete"] is True and as_root["count"] == PRIVATE_PROCESSES,
                  json.dumps(as_root))
            unreadable = processes_in_private_proc(program, work, "noaccess", True)
            check("a /proc that lists but does not open others' entries counts them all",
                  unreadable["complete"] is True and unreadable["count"] == PRIVATE_PROCESSES
                  and unreadable["measured"] == 1, json.dumps(unreadable))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    failed = sum(1 for _, ok, _ in checks if not ok)
    print(f"{len(checks) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
