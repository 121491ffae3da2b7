/* Until AMD microcode: AMD processors keep the patch level the firmware
 * loaded; nothing is read from the RAM disk for them and the loader core
 * finds no operations for AMD. */
#include "internal.h"

extern "C" {

void load_ucode_amd_bsp(struct early_load_data *ed, unsigned int cpuid_1_eax) {}
void load_ucode_amd_ap(unsigned int cpuid_1_eax) {}
void reload_ucode_amd(unsigned int cpu) {}
const struct microcode_ops *init_amd_microcode(void) { return nullptr; }

} // extern "C"
