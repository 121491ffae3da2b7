/* Until the x86-64 JIT compiler: no program is compiled, so every program
 * keeps the interpreter entry that runtime selection gave it, and freeing
 * one frees its record alone. Without a JIT there are no tail calls from
 * subprograms either. */
#include <korvu/bpf.h>
#include <korvu/compiler.h>

extern "C" {

__weak struct bpf_prog *bpf_int_jit_compile(struct bpf_prog *prog) { return prog; }

__weak void bpf_jit_free(struct bpf_prog *fp) { __bpf_prog_free(fp); }

__weak bool bpf_jit_supports_subprog_tailcalls(void) { return false; }

} // extern "C"
