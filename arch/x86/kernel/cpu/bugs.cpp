// Speculative-execution mitigations and the processor weakness bits.
//
// Provisional: mitigation selection and the weakness tables do not exist
// yet. No weakness bit is set, no mitigation is chosen, and every hook that
// identification calls does nothing; the mitigation code replaces this file.
#include <arch/cpu.h>
#include <arch/processor.h>

extern "C" {

/* The chosen Spectre v2 mitigation: none. */
int spectre_v2_mitigation;
u64 x86_spec_ctrl_current;

void cpu_set_bug_bits(struct cpuinfo_x86 *c) {}
void cpu_select_mitigations(void) {}
void cpu_bugs_smt_update(void) {}
void x86_spec_ctrl_setup_ap(void) {}
void update_srbds_msr(void) {}
void update_gds_msr(void) {}

} // extern "C"
