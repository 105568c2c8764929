# CPU accounting for the load benchmarks, read from /proc. Source this file.

# CPU time of each named process with its descendants, reaped or alive, in clock ticks: a server's whole share
# of the work (the database's backends, nginx's workers). "none" counts 0.
tree_ticks() {
  python3 - "$@" <<'PY'
import os, sys
stat = {}
for pid in os.listdir("/proc"):
    if pid.isdigit():
        try:
            f = open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        stat[int(pid)] = (int(f[1]), int(f[11]) + int(f[12]), int(f[13]) + int(f[14]))
children = {}
for pid, (ppid, _, _) in stat.items():
    children.setdefault(ppid, []).append(pid)
def ticks(pid):
    own, reaped = stat[pid][1], stat[pid][2]
    return own + reaped + sum(ticks(c) for c in children.get(pid, []))
print(" ".join(str(ticks(int(p))) if p.isdigit() and int(p) in stat else "0" for p in sys.argv[1:]))
PY
}
# CPU ticks of the children process PID reaped: the load generator's, once it has ended.
reaped_ticks() { awk '{ print $16 + $17 }' "/proc/$1/stat"; }
