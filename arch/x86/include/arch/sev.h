/* AMD SEV guests: how a secondary processor is woken. */
#pragma once

#include <korvu/types.h>

extern "C" {
void snp_set_wakeup_secondary_cpu(void);
}
