// FPU detection and enabling.
//
// Provisional: the kernel uses no FPU, SSE or extended state yet (it is
// built for general registers only) and no user task exists, so the FPU is
// left as the start code set it; the FPU code replaces this file.
extern "C" {
void fpu__init_system(void) {}
void fpu__init_cpu(void) {}
}
