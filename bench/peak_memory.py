"""Peak resident memory of the calling process, for the benchmarks that run
each case in its own process: reset the peak, run, read VmHWM against VmRSS."""


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def reset_peak():
    # Writing 5 resets the peak resident size (VmHWM) to the current one.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
