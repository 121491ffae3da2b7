// The module's state and policy, measured into the integrity log as
// critical data after each commit, each switch of enforcement and each
// write of "checkreqprot", so that a verifier can tell which mode and
// which policy a machine ran.
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/vmalloc.h>

#include "../integrity/ima/ima.h"
#include "include/security.h"
#include "include/sekorvufs.h"

static void append_field(char *buf, size_t size, const char *name, bool value)
{
	strlcat(buf, name, size);
	strlcat(buf, value ? "=1;" : "=0;", size);
}

/* Caller holds policy_mutex. */
extern "C" void sekorvu_ima_measure_state_locked(void)
{
	/* The three fixed fields with their values and the NUL. */
	size_t buf_len = 42;
	for (unsigned int i = 0; i < __POLICYDB_CAP_MAX; i++)
		buf_len += strlen(sekorvu_policycap_names[i]) + 3;

	char *state_str = static_cast<char *>(kzalloc(buf_len, GFP_KERNEL));
	if (!state_str) {
		pr_err("SEKorvu: %s: failed to read state.\n", "sekorvu_ima_measure_state_locked");
		return;
	}
	append_field(state_str, buf_len, "initialized", sekorvu_initialized());
	append_field(state_str, buf_len, "enforcing", READ_ONCE(sekorvu_state.enforcing));
	append_field(state_str, buf_len, "checkreqprot", false);
	for (unsigned int i = 0; i < __POLICYDB_CAP_MAX; i++)
		append_field(state_str, buf_len, sekorvu_policycap_names[i], READ_ONCE(sekorvu_state.policycap[i]));
	ima_measure_critical_data("sekorvu", "sekorvu-state", state_str, strlen(state_str), false, nullptr, 0);
	kfree(state_str);

	if (!sekorvu_initialized())
		return;
	void *policy = nullptr;
	size_t policy_len;
	int rc = security_read_state_kernel(&policy, &policy_len);
	if (rc) {
		pr_err("SEKorvu: %s: failed to read policy %d.\n", "sekorvu_ima_measure_state_locked", rc);
		return;
	}
	ima_measure_critical_data("sekorvu", "sekorvu-policy-hash", policy, policy_len, true, nullptr, 0);
	vfree(policy);
}

extern "C" void sekorvu_ima_measure_state(void)
{
	mutex_lock(&sekorvu_state.policy_mutex);
	sekorvu_ima_measure_state_locked();
	mutex_unlock(&sekorvu_state.policy_mutex);
}
