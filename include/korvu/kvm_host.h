/* A virtual CPU as the generic guest-entry work sees it: where it reports
 * why it stopped running the guest, and its exit counters. A hypervisor
 * module adds its own state to the record. */
#pragma once

#include <korvu/types.h>

struct kvm_run {
	u32 exit_reason;
};

struct kvm_vcpu_stat {
	u64 signal_exits;
};

struct kvm_vcpu {
	struct kvm_run *run;
	struct kvm_vcpu_stat stat;
};
