// Audit rules on security labels in the running kernel, with the
// type-enforcement module as its module (the boot names it): a rule on a
// label is refused before the first policy, compiles against the policy
// loaded, matches the task's and the files' labels through the module, and
// at the next policy load is compiled again, so that a label the new policy
// keeps matches by its new value, one it lacks matches nothing and one only
// it has starts matching.
#include <korvu/audit.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/mutex.h>
#include <korvu/rcupdate.h>
#include <korvu/rculist.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "../../security/sekorvu/include/objsec.h"
#include "../../security/sekorvu/ss/services.h"
#include "../audit_internal.h"
#include "audit_ktest.h"
#include "reload_policies.h"

namespace {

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

u32 sid_of(const char *context)
{
	u32 sid = 0;
	if (security_context_str_to_sid(context, &sid, GFP_KERNEL))
		return 0;
	return sid;
}

/* The exit rule whose first field is of this type and text. */
struct audit_krule *find_rule(u32 type, const char *text)
{
	struct audit_krule *r;
	list_for_each_entry(r, &audit_rules_list[AUDIT_FILTER_EXIT], list)
		if (r->field_count == 1 && r->fields[0].type == type && !strcmp(r->fields[0].hvk_str, text))
			return r;
	return nullptr;
}

/* Whether that rule matches a call of the current task that collected one
 * name of the given object label (0: none). */
int matches(u32 type, const char *text, u32 osid)
{
	mutex_lock(&audit_filter_mutex);
	struct audit_krule *r = find_rule(type, text);
	int result = -ENOENT;
	if (r) {
		struct audit_names name = {};
		name.osid = osid;
		struct audit_context ctx = {};
		ctx.context = AUDIT_CTX_SYSCALL;
		INIT_LIST_HEAD(&ctx.names_list);
		list_add_tail(&name.list, &ctx.names_list);
		ctx.name_count = 1;
		enum audit_state state;
		rcu_read_lock();
		result = audit_filter_rules(current, r, &ctx, nullptr, &state, false);
		rcu_read_unlock();
		kfree(ctx.filterkey);
	}
	mutex_unlock(&audit_filter_mutex);
	return result;
}

/* What the module answers for the rule's compiled field: 1 or 0 for a
 * field compiled for the policy loaded now, -ESTALE for an older one. */
int module_answer(u32 type, const char *text, u32 sid)
{
	mutex_lock(&audit_filter_mutex);
	struct audit_krule *r = find_rule(type, text);
	int result = -ENOENT;
	if (r && r->fields[0].hvk_rule)
		result = security_audit_rule_match(sid, type, r->fields[0].op, r->fields[0].hvk_rule);
	mutex_unlock(&audit_filter_mutex);
	return result;
}

struct LabelRule {
	u32 type;
	const char *text;
};

/* The kernel's own domain, a type both policies have at other values, the
 * type only the first has and the type only the second has. */
const LabelRule kRules[] = {
	{AUDIT_SUBJ_TYPE, "init_t"},
	{AUDIT_OBJ_TYPE, "etc_t"},
	{AUDIT_SUBJ_TYPE, "gone_t"},
	{AUDIT_SUBJ_TYPE, "later_t"},
};

} // namespace

KTEST(audit_label, rules_on_labels_follow_each_policy_load)
{
	if (!sekorvu_started)
		KTEST_SKIP(t, "the type-enforcement module is not among the running ones");
	if (sekorvu_initialized())
		KTEST_SKIP(t, "a policy is loaded already");

	/* Before the first policy the module compiles nothing. */
	KTEST_EXPECT_EQ(t, audit_ktest_text_rule(AUDIT_ADD_RULE, AUDIT_SUBJ_TYPE, "init_t"), -EOPNOTSUPP);

	KTEST_ASSERT_EQ(t, load(reload_a, sizeof(reload_a)), 0);
	const int rules_before = audit_n_rules;
	for (const auto &r : kRules)
		KTEST_ASSERT_EQ(t, audit_ktest_text_rule(AUDIT_ADD_RULE, r.type, r.text), 0);
	KTEST_EXPECT_EQ(t, audit_n_rules, rules_before + 4);
	/* A label the policy lacks is kept, uncompiled. */
	KTEST_EXPECT(t, find_rule(AUDIT_SUBJ_TYPE, "later_t") && !find_rule(AUDIT_SUBJ_TYPE, "later_t")->fields[0].hvk_rule);

	const u32 etc_a = sid_of("system_u:object_r:etc_t");
	const u32 init_obj = sid_of("system_u:object_r:init_t");
	KTEST_ASSERT(t, etc_a && init_obj);
	/* The kernel's threads run as the kernel SID: init_t here. */
	KTEST_EXPECT_EQ(t, matches(AUDIT_SUBJ_TYPE, "init_t", 0), 1);
	KTEST_EXPECT_EQ(t, matches(AUDIT_SUBJ_TYPE, "gone_t", 0), 0);
	KTEST_EXPECT_EQ(t, matches(AUDIT_SUBJ_TYPE, "later_t", 0), 0);
	KTEST_EXPECT_EQ(t, matches(AUDIT_OBJ_TYPE, "etc_t", etc_a), 1);
	KTEST_EXPECT_EQ(t, matches(AUDIT_OBJ_TYPE, "etc_t", init_obj), 0);
	struct audit_krule *before = find_rule(AUDIT_OBJ_TYPE, "etc_t");

	/* The second policy gives etc_t another value, drops gone_t and adds
	 * later_t; its load compiles every label rule again. */
	KTEST_ASSERT_EQ(t, load(reload_b, sizeof(reload_b)), 0);
	KTEST_EXPECT(t, find_rule(AUDIT_OBJ_TYPE, "etc_t") != before);
	const u32 etc_b = sid_of("system_u:object_r:etc_t");
	const u32 later = sid_of("system_u:system_r:later_t");
	KTEST_EXPECT_EQ(t, module_answer(AUDIT_SUBJ_TYPE, "init_t", SECINITSID_KERNEL), 1);
	KTEST_EXPECT_EQ(t, module_answer(AUDIT_OBJ_TYPE, "etc_t", etc_b), 1);
	KTEST_EXPECT_EQ(t, matches(AUDIT_SUBJ_TYPE, "init_t", 0), 1);
	KTEST_EXPECT_EQ(t, matches(AUDIT_OBJ_TYPE, "etc_t", etc_b), 1);
	KTEST_EXPECT_EQ(t, matches(AUDIT_OBJ_TYPE, "etc_t", later), 0);
	KTEST_EXPECT(t, !find_rule(AUDIT_SUBJ_TYPE, "gone_t")->fields[0].hvk_rule);
	KTEST_EXPECT_EQ(t, matches(AUDIT_SUBJ_TYPE, "gone_t", 0), 0);
	KTEST_EXPECT_EQ(t, module_answer(AUDIT_SUBJ_TYPE, "later_t", later), 1);
	KTEST_EXPECT_EQ(t, module_answer(AUDIT_SUBJ_TYPE, "later_t", SECINITSID_KERNEL), 0);
	KTEST_EXPECT_EQ(t, audit_n_rules, rules_before + 4);

	for (const auto &r : kRules)
		KTEST_EXPECT_EQ(t, audit_ktest_text_rule(AUDIT_DEL_RULE, r.type, r.text), 0);
	KTEST_EXPECT_EQ(t, audit_n_rules, rules_before);
}
