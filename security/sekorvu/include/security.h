/* Records the type-enforcement module's security server shares with the
 * rest of the module. */
#pragma once

#include <korvu/types.h>

/* One access decision, in kernel permission bits of one class. */
struct av_decision {
	u32 allowed;
	u32 auditallow;
	u32 auditdeny;
	u32 seqno;
#define AVD_FLAGS_PERMISSIVE 0x0001
	u32 flags;
};
