// The policy IPE enforces from start-up, built in from the text that
// KORVU_IPE_BOOT_POLICY names when the image is configured; without one
// IPE starts with no policy and allows everything until one is loaded.
#include "ipe.h"

extern "C" {
#ifdef KORVU_IPE_BOOT_POLICY_TEXT
const char *const ipe_boot_policy =
#include KORVU_IPE_BOOT_POLICY_TEXT
	;
#else
const char *const ipe_boot_policy = nullptr;
#endif
}
