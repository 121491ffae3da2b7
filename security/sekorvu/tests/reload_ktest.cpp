// The type-enforcement policy engine in the running kernel, loaded through
// its own calls (the module is not started at boot): a reload converts
// every live SID by name, a context the new policy lacks lives on as its
// text, booleans keep their run-time state, and the decisions for the
// contexts both policies know stay the same.
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/mutex.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/vmalloc.h>

#include "../ss/avtab.h"
#include "../ss/ebitmap.h"
#include "../ss/hashtab.h"
#include "../ss/services.h"
#include "reload_policies.h"

namespace {

/* Until the module's start-up: its object caches are made here, once. */
void make_caches(void)
{
	static bool made;
	if (made)
		return;
	made = true;
	ebitmap_cache_init();
	hashtab_cache_init();
	avtab_cache_init();
}

int load(const unsigned char *image, size_t len)
{
	struct sekorvu_load_state ls;
	mutex_lock(&sekorvu_state.policy_mutex);
	int rc = security_load_policy(const_cast<unsigned char *>(image), len, &ls);
	if (!rc)
		sekorvu_policy_commit(&ls);
	mutex_unlock(&sekorvu_state.policy_mutex);
	return rc;
}

/* Back to no policy, as the boot had it. */
void unload(void)
{
	mutex_lock(&sekorvu_state.policy_mutex);
	struct sekorvu_policy *policy = rcu_dereference_protected(sekorvu_state.policy, true);
	rcu_assign_pointer(sekorvu_state.policy, nullptr);
	WRITE_ONCE(sekorvu_state.initialized, false);
	mutex_unlock(&sekorvu_state.policy_mutex);
	synchronize_rcu();
	sekorvu_policy_free(policy);
}

bool text_is(u32 sid, int force, const char *want)
{
	char *text;
	u32 len;
	if (security_sid_to_context_core(sid, &text, &len, force, 0))
		return false;
	bool same = !strcmp(text, want) && len == strlen(want) + 1;
	kfree(text);
	return same;
}

const char *const kContexts[] = {
	"system_u:system_r:init_t",
	"system_u:object_r:etc_t",
	"system_u:object_r:init_t",
	"system_u:system_r:gone_t",
};
constexpr int kGone = 3;
/* Kernel class values of process and file. */
constexpr u16 kClasses[] = {2, 7};

} // namespace

KTEST(sekorvu, reload_converts_every_live_sid)
{
	if (sekorvu_initialized())
		KTEST_SKIP(t, "a policy is loaded already");
	make_caches();
	KTEST_ASSERT_EQ(t, load(reload_a, sizeof(reload_a)), 0);

	u32 sids[ARRAY_SIZE(kContexts)];
	for (size_t i = 0; i < ARRAY_SIZE(kContexts); i++)
		KTEST_ASSERT_EQ(t, security_context_str_to_sid(kContexts[i], &sids[i], GFP_KERNEL), 0);
	/* The run-time state of "open" is 0 now; the next image stores 1. */
	int closed = 0;
	mutex_lock(&sekorvu_state.policy_mutex);
	KTEST_EXPECT_EQ(t, security_set_bools(1, &closed), 0);
	mutex_unlock(&sekorvu_state.policy_mutex);

	struct av_decision before[ARRAY_SIZE(kContexts)][ARRAY_SIZE(kContexts)][ARRAY_SIZE(kClasses)];
	struct extended_perms xperms;
	for (int s = 0; s < kGone; s++)
		for (int o = 0; o < kGone; o++)
			for (size_t k = 0; k < ARRAY_SIZE(kClasses); k++)
				security_compute_av(sids[s], sids[o], kClasses[k], &before[s][o][k], &xperms);
	KTEST_EXPECT_NE(t, before[0][1][1].allowed, 0u);

	KTEST_ASSERT_EQ(t, load(reload_b, sizeof(reload_b)), 0);
	KTEST_EXPECT_EQ(t, sekorvu_state.policy->latest_granting, 3u);
	KTEST_EXPECT_EQ(t, security_get_bool_value(0), 0);

	for (int i = 0; i < kGone; i++) {
		KTEST_EXPECT(t, text_is(sids[i], 0, kContexts[i]));
		u32 again = 0;
		KTEST_EXPECT_EQ(t, security_context_str_to_sid(kContexts[i], &again, GFP_KERNEL), 0);
		KTEST_EXPECT_EQ(t, again, sids[i]);
	}
	/* gone_t's value names later_t now: by name, the SID kept its text. */
	KTEST_EXPECT(t, text_is(sids[kGone], 1, kContexts[kGone]));
	KTEST_EXPECT(t, text_is(sids[kGone], 0, "system_u:object_r:etc_t"));

	for (int s = 0; s < kGone; s++)
		for (int o = 0; o < kGone; o++)
			for (size_t k = 0; k < ARRAY_SIZE(kClasses); k++) {
				struct av_decision now;
				security_compute_av(sids[s], sids[o], kClasses[k], &now, &xperms);
				KTEST_EXPECT_EQ(t, now.allowed, before[s][o][k].allowed);
				KTEST_EXPECT_EQ(t, now.auditdeny, before[s][o][k].auditdeny);
				KTEST_EXPECT_EQ(t, now.seqno, 3u);
			}

	/* The image reads back, no longer than it was loaded. */
	void *data = nullptr;
	size_t len = 0;
	mutex_lock(&sekorvu_state.policy_mutex);
	int rc = security_read_policy(&data, &len);
	mutex_unlock(&sekorvu_state.policy_mutex);
	KTEST_EXPECT_EQ(t, rc, 0);
	KTEST_EXPECT_LE(t, len, sizeof(reload_b));
	KTEST_EXPECT(t, len > 8 && !memcmp(data, reload_b, 8));
	vfree(data);

	unload();
}
