// The encryption state of kernel pages.
//
// Until memory encryption: no memory is encrypted here (the encryption
// bit sme_me_mask is 0 and no confidential-computing platform is
// detected), so pages have no encryption state to change and both calls
// succeed without touching a mapping.
#include <arch/set_memory.h>

extern "C" {

int set_memory_encrypted(unsigned long addr, int numpages) { return 0; }

int set_memory_decrypted(unsigned long addr, int numpages) { return 0; }

} // extern "C"
