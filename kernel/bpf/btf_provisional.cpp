/* Until the image carries its own type information: the kernel's BTF is
 * absent, so everything that would describe kernel types finds none. */
#include <korvu/btf.h>
#include <korvu/compiler.h>

extern "C" {

__weak struct btf *bpf_get_btf_vmkorvu(void) { return nullptr; }

} // extern "C"
