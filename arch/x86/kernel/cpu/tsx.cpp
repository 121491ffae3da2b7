#include <arch/processor.h>
// TSX control.
//
// Provisional: TSX is left as the firmware set it; the TSX control code
// replaces this file.
extern "C" {
void tsx_init(void) {}
void tsx_ap_init(void) {}
}
