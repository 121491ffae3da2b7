// Out-of-line population counts, for callers that want a function.
#include <korvu/bitops.h>

extern "C" {

unsigned int __sw_hweight8(unsigned int w) { return hweight8(w); }
unsigned int __sw_hweight16(unsigned int w) { return hweight16(w); }
unsigned int __sw_hweight32(unsigned int w) { return hweight32(w); }
unsigned long __sw_hweight64(u64 w) { return hweight64(w); }

} // extern "C"
