// Hardened user-copy checks.
//
// Provisional: the test that a kernel range lies inside one slab object,
// stack frame or image data section needs the object allocators' and the
// stack's bounds, which do not exist yet; until then every range passes.
#include <korvu/uaccess.h>

extern "C" void __check_object_size(const void *ptr, unsigned long n, bool to_user) {}
