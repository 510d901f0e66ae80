// The process frame shared by both programs: main() converts the command line to UTF-8 and
// calls the program's zl_main; the allocation interposer stands in front of the C allocator.
#pragma once

// Supplied by each program: receives argc and the UTF-8 argument vector; returns the exit status.
int zl_main(int argc, char** argv);

// Overwrites with zeros, in place, argument `index` as the process received it, before its
// conversion to UTF-8: the bytes that /proc/PID/cmdline and the process list show to every
// local user. For a secret given on the command line, once the program holds a copy of it.
// An index out of range does nothing.
void zl_wipeOriginalArgument(int index) noexcept;

extern "C" {
// Resolves the allocator chain now if nothing has done so yet. First call of every zl_main.
void zl_installOutOfMemoryCatcher(int argc, char** argv);
// The resolver behind the allocation entry points.
void lookupNextMallocs(void);
}
