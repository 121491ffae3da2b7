// The stand-in security hook of the trampoline cases: found by name, as
// hooks are, so it has C linkage.
#pragma once

extern "C" {
extern int bpf_trampoline_ktest_hook_runs;
int bpf_trampoline_ktest_hook(long a, long b, long c);
}
