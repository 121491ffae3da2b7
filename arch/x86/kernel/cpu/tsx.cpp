#include <arch/processor.h>
// TSX control.
//
// Until TSX control: TSX is left as the firmware set it.
extern "C" {
void tsx_init(void) {}
void tsx_ap_init(void) {}
}
