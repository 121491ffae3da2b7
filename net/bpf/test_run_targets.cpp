/* Kernel functions that exist for BPF programs and their tests to call,
 * with results a test can predict from its arguments. */
#include <korvu/bpf.h>
#include <korvu/btf.h>

extern "C" {

/* Until trace events: the nonce is only returned; no bpf_trigger_tp
 * event is raised. */
__bpf_kfunc int bpf_modify_return_test_tp(int nonce) { return nonce; }

}
