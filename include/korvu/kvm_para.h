/* KVM guest services. */
#pragma once

#include <korvu/types.h>

extern "C" {
bool kvm_check_and_clear_guest_paused(void);
}
