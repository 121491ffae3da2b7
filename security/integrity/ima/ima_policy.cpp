// The measurement policy: an ordered rule list asked, for one access, which
// actions apply. The first matching rule of each action kind decides it,
// so a "dont_measure" rule ahead of a "measure" rule keeps its files out.
// The boot policy comes from "ima_tcb" or "ima_policy=".
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/init.h>
#include <korvu/namei.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/string.h>
#include <korvu/uidgid.h>

#include "ima.h"

namespace {

constexpr int MEASURE = 0x1;
constexpr int DONT_MEASURE = 0x2;
constexpr int APPRAISE = 0x4;
constexpr int AUDIT = 0x40;
constexpr int HASH = 0x100;

// Conditions of a built-in rule, in a table-friendly form.
struct builtin_rule {
	int action;
	enum ima_hooks func;
	int mask;
	unsigned long fsmagic;
	unsigned int flags;
};

constexpr unsigned int F_FUNC = IMA_FUNC, F_MASK = IMA_MASK, F_INMASK = IMA_INMASK, F_MAGIC = IMA_FSMAGIC,
		       F_UID = IMA_UID, F_EUID = IMA_EUID;

const builtin_rule dont_measure_rules[] = {
	{DONT_MEASURE, NONE, 0, 0x9fa0, F_MAGIC},     {DONT_MEASURE, NONE, 0, 0x62656572, F_MAGIC},
	{DONT_MEASURE, NONE, 0, 0x64626720, F_MAGIC}, {DONT_MEASURE, NONE, 0, 0x01021994, F_MAGIC},
	{DONT_MEASURE, NONE, 0, 0x1cd1, F_MAGIC},     {DONT_MEASURE, NONE, 0, 0x42494e4d, F_MAGIC},
	{DONT_MEASURE, NONE, 0, 0x73636673, F_MAGIC}, {DONT_MEASURE, NONE, 0, 0xf97cff8c, F_MAGIC},
	{DONT_MEASURE, NONE, 0, 0x43415d53, F_MAGIC}, {DONT_MEASURE, NONE, 0, 0x0027e0eb, F_MAGIC},
	{DONT_MEASURE, NONE, 0, 0x63677270, F_MAGIC}, {DONT_MEASURE, NONE, 0, 0x6e736673, F_MAGIC},
	{DONT_MEASURE, NONE, 0, 0xde5e81e4, F_MAGIC},
};

// uid=0 and euid=0 rules compare with root; the table leaves uid at 0.
const builtin_rule original_measurement_rules[] = {
	{MEASURE, MMAP_CHECK, MAY_EXEC, 0, F_FUNC | F_MASK},
	{MEASURE, BPRM_CHECK, MAY_EXEC, 0, F_FUNC | F_MASK},
	{MEASURE, FILE_CHECK, MAY_READ, 0, F_FUNC | F_MASK | F_UID},
	{MEASURE, MODULE_CHECK, 0, 0, F_FUNC},
	{MEASURE, FIRMWARE_CHECK, 0, 0, F_FUNC},
};

const builtin_rule default_measurement_rules[] = {
	{MEASURE, MMAP_CHECK, MAY_EXEC, 0, F_FUNC | F_MASK},
	{MEASURE, BPRM_CHECK, MAY_EXEC, 0, F_FUNC | F_MASK},
	{MEASURE, FILE_CHECK, MAY_READ, 0, F_FUNC | F_INMASK | F_EUID},
	{MEASURE, FILE_CHECK, MAY_READ, 0, F_FUNC | F_INMASK | F_UID},
	{MEASURE, MODULE_CHECK, 0, 0, F_FUNC},
	{MEASURE, FIRMWARE_CHECK, 0, 0, F_FUNC},
	{MEASURE, POLICY_CHECK, 0, 0, F_FUNC},
};

const builtin_rule critical_data_rules[] = {
	{MEASURE, CRITICAL_DATA, 0, 0, F_FUNC},
};

constexpr size_t MAX_BOOT_RULES = ARRAY_SIZE(dont_measure_rules) + ARRAY_SIZE(default_measurement_rules) +
				  ARRAY_SIZE(critical_data_rules);
struct ima_rule_entry boot_rules[MAX_BOOT_RULES];
LIST_HEAD(ima_default_rules);

int ima_policy;
bool ima_use_critical_data;

bool ima_match_rules(const struct ima_rule_entry *rule, struct inode *inode, const struct cred *cred,
		     enum ima_hooks func, int mask)
{
	if ((rule->flags & IMA_FUNC) && rule->func != func && func != POST_SETATTR)
		return false;
	if (func == KEY_CHECK || func == CRITICAL_DATA) {
		if (!(rule->flags & IMA_FUNC) || rule->func != func)
			return false;
		return !(rule->flags & IMA_UID) || uid_eq(cred->uid, rule->uid);
	}
	if ((rule->flags & IMA_MASK) && rule->mask != mask && func != POST_SETATTR)
		return false;
	if ((rule->flags & IMA_INMASK) && !(rule->mask & mask) && func != POST_SETATTR)
		return false;
	if ((rule->flags & IMA_FSMAGIC) && (!inode || rule->fsmagic != inode->i_sb->s_magic))
		return false;
	if ((rule->flags & IMA_UID) && !uid_eq(cred->uid, rule->uid))
		return false;
	if (rule->flags & IMA_EUID) {
		if (has_capability_noaudit(current, CAP_SETUID)) {
			if (!uid_eq(cred->euid, rule->uid) && !uid_eq(cred->suid, rule->uid) &&
			    !uid_eq(cred->uid, rule->uid))
				return false;
		} else if (!uid_eq(cred->euid, rule->uid)) {
			return false;
		}
	}
	if ((rule->flags & IMA_FOWNER) && (!inode || !uid_eq(inode->i_uid, rule->fowner)))
		return false;
	return true;
}

unsigned long get_subaction(const struct ima_rule_entry *rule, enum ima_hooks func)
{
	if (!(rule->flags & IMA_FUNC))
		return IMA_FILE_APPRAISE;
	switch (func) {
	case MMAP_CHECK:
	case MMAP_CHECK_REQPROT:
		return IMA_MMAP_APPRAISE;
	case BPRM_CHECK:
		return IMA_BPRM_APPRAISE;
	case CREDS_CHECK:
		return IMA_CREDS_APPRAISE;
	case FILE_CHECK:
	case POST_SETATTR:
		return IMA_FILE_APPRAISE;
	default:
		return IMA_READ_APPRAISE;
	}
}

size_t add_rules(size_t n, const builtin_rule *rules, size_t count)
{
	for (size_t i = 0; i < count; i++, n++) {
		struct ima_rule_entry *e = &boot_rules[n];

		e->action = rules[i].action;
		e->func = rules[i].func;
		e->mask = rules[i].mask;
		e->fsmagic = rules[i].fsmagic;
		e->flags = rules[i].flags;
		e->uid = GLOBAL_ROOT_UID;
		e->fowner = GLOBAL_ROOT_UID;
		list_add_tail_rcu(&e->list, &ima_default_rules);
	}
	return n;
}

} // namespace

extern "C" {

int ima_policy_flag;

static int __init default_measure_policy_setup(char *)
{
	if (!ima_policy)
		ima_policy = 1;
	return 1;
}
__setup("ima_tcb", default_measure_policy_setup);

static int __init policy_setup(char *str)
{
	char *p;

	while ((p = strsep(&str, " |\n")) != nullptr) {
		if (!strcmp(p, "tcb") && !ima_policy)
			ima_policy = 2;
		else if (!strcmp(p, "critical_data"))
			ima_use_critical_data = true;
		else
			pr_err("ima: policy \"%s\" not found", p);
	}
	return 1;
}
__setup("ima_policy=", policy_setup);

int ima_match_policy(struct inode *inode, const struct cred *cred, u32, enum ima_hooks func, int mask, int flags,
		     int *pcr, struct ima_template_desc **template_desc)
{
	struct ima_rule_entry *entry;
	int action = 0, actmask = flags | (flags << 1);

	if (template_desc && !*template_desc)
		*template_desc = ima_template_desc_current();

	rcu_read_lock();
	list_for_each_entry_rcu(entry, &ima_default_rules, list) {
		if (!(entry->action & actmask))
			continue;
		if (!ima_match_rules(entry, inode, cred, func, mask))
			continue;
		action |= (int)(entry->flags & 0xff000000U);
		action |= entry->action & (int)IMA_DO_MASK;
		if (entry->action & APPRAISE)
			action |= (int)get_subaction(entry, func);
		if (entry->action & (int)IMA_DO_MASK)
			actmask &= ~(entry->action | entry->action << 1);
		else
			actmask &= ~(entry->action | entry->action >> 1);
		if (pcr && (entry->flags & IMA_PCR))
			*pcr = entry->pcr;
		if (template_desc && entry->tmpl)
			*template_desc = entry->tmpl;
		if (!actmask)
			break;
	}
	rcu_read_unlock();
	return action;
}

void ima_update_policy_flags(void)
{
	struct ima_rule_entry *entry;
	int new_policy_flag = 0;

	rcu_read_lock();
	list_for_each_entry_rcu(entry, &ima_default_rules, list) {
		if (entry->action & (int)IMA_DO_MASK)
			new_policy_flag |= entry->action;
	}
	rcu_read_unlock();
	// Appraisal is not built: no rule may ask for it.
	new_policy_flag &= ~APPRAISE;
	ima_policy_flag = new_policy_flag & (MEASURE | AUDIT | HASH);
}

void __init ima_init_policy(void)
{
	size_t n = 0;

	if (ima_policy) {
		n = add_rules(n, dont_measure_rules, ARRAY_SIZE(dont_measure_rules));
		if (ima_policy == 1)
			n = add_rules(n, original_measurement_rules, ARRAY_SIZE(original_measurement_rules));
		else
			n = add_rules(n, default_measurement_rules, ARRAY_SIZE(default_measurement_rules));
	}
	if (ima_use_critical_data)
		n = add_rules(n, critical_data_rules, ARRAY_SIZE(critical_data_rules));
	ima_update_policy_flags();
}

} // extern "C"
