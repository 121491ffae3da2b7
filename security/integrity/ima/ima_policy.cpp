// The measurement and appraisal policy: an ordered rule list asked, for one
// access, which actions apply. The first matching rule of each action kind
// decides it, so a "dont_measure" rule ahead of a "measure" rule keeps its
// files out.
//
// Three lists: the boot rules ("ima_tcb", "ima_policy=", "ima_appraise_tcb"),
// the custom rules written through the securityfs "policy" file, and the
// rules written but not yet committed. `ima_rules` designates the active
// list and is read under RCU; it moves from the boot list to the custom
// list at the first commit and never back. Writers are serialised by the
// policy file's single-writer rule, or run at start-up.
#include <korvu/audit.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/crypto.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/namei.h>
#include <korvu/parser.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uidgid.h>
#include <korvu/user_namespace.h>
#include <korvu/uuid.h>

#include "ima.h"

namespace {

// Option flags a rule passes on to the action result.
constexpr unsigned int IMA_NONACTION_FLAGS = 0xff000000U;
constexpr unsigned int IMA_NONACTION_RULE_FLAGS = (unsigned int)(IMA_NONACTION_FLAGS & ~IMA_FAIL_UNVERIFIABLE_SIGS);

// Copies of the option bits narrowed to unsigned int, the type of the flags in the built-in
// tables.
constexpr unsigned int DIGSIG = (unsigned int)IMA_DIGSIG_REQUIRED, DIRECTIO = (unsigned int)IMA_PERMIT_DIRECTIO,
		       MODSIG = (unsigned int)IMA_MODSIG_ALLOWED, BLACKLIST = (unsigned int)IMA_CHECK_BLACKLIST,
		       VERITY = (unsigned int)IMA_VERITY_REQUIRED;

// Comparisons stored in a rule's *_op fields and called through them. The first argument is the id
// of the process or file, the second the id in the rule: for "uid>1000", id 1001 matches and 1000
// does not. The vfsuid and vfsgid forms take ids already mapped through the mount.
bool vfsuid_gt_kuid(vfsuid_t v, kuid_t k) { return __vfsuid_val(v) > __kuid_val(k); }
bool vfsuid_lt_kuid(vfsuid_t v, kuid_t k) { return __vfsuid_val(v) < __kuid_val(k); }
bool vfsgid_gt_kgid(vfsgid_t v, kgid_t k) { return __vfsgid_val(v) > __kgid_val(k); }
bool vfsgid_lt_kgid(vfsgid_t v, kgid_t k) { return __vfsgid_val(v) < __kgid_val(k); }
bool uid_eq_op(kuid_t a, kuid_t b) { return uid_eq(a, b); }
bool uid_gt_op(kuid_t a, kuid_t b) { return uid_gt(a, b); }
bool uid_lt_op(kuid_t a, kuid_t b) { return uid_lt(a, b); }
bool gid_eq_op(kgid_t a, kgid_t b) { return gid_eq(a, b); }
bool gid_gt_op(kgid_t a, kgid_t b) { return gid_gt(a, b); }
bool gid_lt_op(kgid_t a, kgid_t b) { return gid_lt(a, b); }
bool vfsuid_eq_op(vfsuid_t a, kuid_t b) { return vfsuid_eq_kuid(a, b); }
bool vfsgid_eq_op(vfsgid_t a, kgid_t b) { return vfsgid_eq_kgid(a, b); }

// Conditions of a built-in rule, in a table-friendly form; uid, euid and
// fowner conditions of the built-in sets all name root.
struct builtin_rule {
	int action;
	enum ima_hooks func;
	int mask;
	unsigned long fsmagic;
	// Tells which of the other fields count; a field whose bit is missing here is not compared. It
	// can also carry options such as DIGSIG.
	unsigned int flags;
};

constexpr unsigned int F_FUNC = IMA_FUNC, F_MASK = IMA_MASK, F_INMASK = IMA_INMASK, F_MAGIC = IMA_FSMAGIC,
		       F_UID = IMA_UID, F_EUID = IMA_EUID, F_FOWNER = IMA_FOWNER;

// Filesystems left out of measurement, recognised by superblock magic. They have to precede the
// measure rules, since the first match settles the question.
const builtin_rule dont_measure_rules[] = {
	{DONT_MEASURE, NONE, 0, 0x9fa0, F_MAGIC},     {DONT_MEASURE, NONE, 0, 0x62656572, F_MAGIC},
	{DONT_MEASURE, NONE, 0, 0x64626720, F_MAGIC}, {DONT_MEASURE, NONE, 0, 0x01021994, F_MAGIC},
	{DONT_MEASURE, NONE, 0, 0x1cd1, F_MAGIC},     {DONT_MEASURE, NONE, 0, 0x42494e4d, F_MAGIC},
	{DONT_MEASURE, NONE, 0, 0x73636673, F_MAGIC}, {DONT_MEASURE, NONE, 0, 0xf97cff8c, F_MAGIC},
	{DONT_MEASURE, NONE, 0, 0x43415d53, F_MAGIC}, {DONT_MEASURE, NONE, 0, 0x0027e0eb, F_MAGIC},
	{DONT_MEASURE, NONE, 0, 0x63677270, F_MAGIC}, {DONT_MEASURE, NONE, 0, 0x6e736673, F_MAGIC},
	{DONT_MEASURE, NONE, 0, 0xde5e81e4, F_MAGIC},
};

// Chosen by "ima_tcb". F_MASK asks for an exact mask, so a file that root opens for both reading
// and writing does not match the FILE_CHECK rule.
const builtin_rule original_measurement_rules[] = {
	{MEASURE, MMAP_CHECK, MAY_EXEC, 0, F_FUNC | F_MASK},
	{MEASURE, BPRM_CHECK, MAY_EXEC, 0, F_FUNC | F_MASK},
	{MEASURE, FILE_CHECK, MAY_READ, 0, F_FUNC | F_MASK | F_UID},
	{MEASURE, MODULE_CHECK, 0, 0, F_FUNC},
	{MEASURE, FIRMWARE_CHECK, 0, 0, F_FUNC},
};

// Chosen by "ima_policy=tcb". F_INMASK accepts any access that includes reading. Effective and
// real uid take two rules because the conditions of one rule must all hold.
const builtin_rule default_measurement_rules[] = {
	{MEASURE, MMAP_CHECK, MAY_EXEC, 0, F_FUNC | F_MASK},
	{MEASURE, BPRM_CHECK, MAY_EXEC, 0, F_FUNC | F_MASK},
	{MEASURE, FILE_CHECK, MAY_READ, 0, F_FUNC | F_INMASK | F_EUID},
	{MEASURE, FILE_CHECK, MAY_READ, 0, F_FUNC | F_INMASK | F_UID},
	{MEASURE, MODULE_CHECK, 0, 0, F_FUNC},
	{MEASURE, FIRMWARE_CHECK, 0, 0, F_FUNC},
	{MEASURE, POLICY_CHECK, 0, 0, F_FUNC},
};

// The exceptions come first; the last rule then appraises every remaining file owned by root. It
// names no hook, so get_subaction files its verdict as a file check.
const builtin_rule default_appraise_rules[] = {
	{DONT_APPRAISE, NONE, 0, 0x9fa0, F_MAGIC},     {DONT_APPRAISE, NONE, 0, 0x62656572, F_MAGIC},
	{DONT_APPRAISE, NONE, 0, 0x64626720, F_MAGIC}, {DONT_APPRAISE, NONE, 0, 0x01021994, F_MAGIC},
	{DONT_APPRAISE, NONE, 0, 0x858458f6, F_MAGIC}, {DONT_APPRAISE, NONE, 0, 0x1cd1, F_MAGIC},
	{DONT_APPRAISE, NONE, 0, 0x42494e4d, F_MAGIC}, {DONT_APPRAISE, NONE, 0, 0x73636673, F_MAGIC},
	{DONT_APPRAISE, NONE, 0, 0xf97cff8c, F_MAGIC}, {DONT_APPRAISE, NONE, 0, 0x43415d53, F_MAGIC},
	{DONT_APPRAISE, NONE, 0, 0x6e736673, F_MAGIC}, {DONT_APPRAISE, NONE, 0, 0xde5e81e4, F_MAGIC},
	{DONT_APPRAISE, NONE, 0, 0x0027e0eb, F_MAGIC}, {DONT_APPRAISE, NONE, 0, 0x63677270, F_MAGIC},
	{APPRAISE, NONE, 0, 0, F_FOWNER},
};

// These demand a signature. ima_init_policy adds them before default_appraise_rules, because
// otherwise the root-owner rule there would match a module first and accept it without DIGSIG.
const builtin_rule secure_boot_rules[] = {
	{APPRAISE, MODULE_CHECK, 0, 0, F_FUNC | DIGSIG},
	{APPRAISE, FIRMWARE_CHECK, 0, 0, F_FUNC | DIGSIG},
	{APPRAISE, KEXEC_KERNEL_CHECK, 0, 0, F_FUNC | DIGSIG},
	{APPRAISE, POLICY_CHECK, 0, 0, F_FUNC | DIGSIG},
};

const builtin_rule critical_data_rules[] = {
	{MEASURE, CRITICAL_DATA, 0, 0, F_FUNC},
};

// Room for the largest combination: 13 + 7 + 4 + 15 + 1 = 40 rules. original_measurement_rules is
// left out because it is used in place of the default set and is shorter, 5 rules against 7. A new
// built-in table must be added to this sum.
constexpr size_t MAX_BOOT_RULES = ARRAY_SIZE(dont_measure_rules) + ARRAY_SIZE(default_measurement_rules) +
				  ARRAY_SIZE(secure_boot_rules) + ARRAY_SIZE(default_appraise_rules) +
				  ARRAY_SIZE(critical_data_rules);
// Entries are linked into ima_default_rules where they stand. They are not heap memory and must
// not reach ima_free_rule.
struct ima_rule_entry boot_rules[MAX_BOOT_RULES];

// Selects the measurement set: 0 for none, 1 for original_measurement_rules, 2 for
// default_measurement_rules.
int ima_policy;
bool ima_use_appraise_tcb;
bool ima_use_secure_boot;
bool ima_use_critical_data;
bool verity_notice_given;

// Gives the ids an invalid value to mean "no condition yet". Zero would not do, as it is root's
// id, and ima_parse_rule relies on uid_valid and gid_valid to refuse a second condition of the
// same kind.
void init_rule(struct ima_rule_entry *e)
{
	e->uid = INVALID_UID;
	e->gid = INVALID_GID;
	e->fowner = INVALID_UID;
	e->fgroup = INVALID_GID;
	e->uid_op = uid_eq_op;
	e->gid_op = gid_eq_op;
	e->fowner_op = vfsuid_eq_op;
	e->fgroup_op = vfsgid_eq_op;
}

// The appraisal-mode bit an appraise rule for this hook implies.
int ima_appraise_flag(enum ima_hooks func)
{
	switch (func) {
	case MODULE_CHECK:
		return IMA_APPRAISE_MODULES;
	case FIRMWARE_CHECK:
		return IMA_APPRAISE_FIRMWARE;
	case POLICY_CHECK:
		return IMA_APPRAISE_POLICY;
	case KEXEC_KERNEL_CHECK:
		return IMA_APPRAISE_KEXEC;
	default:
		return 0;
	}
}

// Fills boot_rules from index n on and returns the next free index, which the caller passes to the
// next call: 13 exclusions from n = 0 followed by the 5 original rules end at 18. There is no
// bounds check, so the sets added must fit MAX_BOOT_RULES.
size_t add_rules(size_t n, const builtin_rule *rules, size_t count)
{
	for (size_t i = 0; i < count; i++, n++) {
		struct ima_rule_entry *e = &boot_rules[n];

		init_rule(e);
		e->action = rules[i].action;
		e->func = rules[i].func;
		e->mask = rules[i].mask;
		e->fsmagic = rules[i].fsmagic;
		e->flags = rules[i].flags;
		// The tables have no id column; the flag alone stands for root.
		if (e->flags & (IMA_UID | IMA_EUID))
			e->uid = GLOBAL_ROOT_UID;
		if (e->flags & IMA_FOWNER)
			e->fowner = GLOBAL_ROOT_UID;
		// Gathered here and merged into ima_appraise by ima_update_policy_flags.
		if (e->action == APPRAISE)
			temp_ima_appraise |= ima_appraise_flag(e->func);
		list_add_tail_rcu(&e->list, &ima_default_rules);
	}
	return n;
}

bool opt_list_has(const struct ima_rule_opt_list *list, const char *name)
{
	// Data without a name cannot satisfy a rule that lists names.
	if (!name)
		return false;
	for (size_t i = 0; i < list->count; i++)
		if (!strcmp(list->items[i], name))
			return true;
	return false;
}

// Tells whether one rule fits one access: the conditions are joined by "and", and a condition
// whose flag is not set is skipped. The caller holds the RCU read lock, as the rule may belong to
// the live list.
bool ima_match_rules(const struct ima_rule_entry *rule, struct mnt_idmap *idmap, struct inode *inode,
		     const struct cred *cred, enum ima_hooks func, int mask, const char *func_data)
{
	// POST_SETATTR is exempt here and in the mask tests, so a change of attributes is checked
	// against rules written for other hooks and masks.
	if ((rule->flags & IMA_FUNC) && rule->func != func && func != POST_SETATTR)
		return false;
	// Keys and critical data have no file behind them, so they are decided here, before the inode
	// conditions. The rule must name the hook itself.
	if (func == KEY_CHECK || func == CRITICAL_DATA) {
		if (!(rule->flags & IMA_FUNC) || rule->func != func)
			return false;
		if ((rule->flags & IMA_UID) && !rule->uid_op(cred->uid, rule->uid))
			return false;
		const struct ima_rule_opt_list *names = func == KEY_CHECK ? rule->keyrings : rule->label;

		// A rule without a list covers every keyring or label.
		return !names || opt_list_has(names, func_data);
	}
	// Exact comparison: "mask=MAY_READ" does not fit an access with both MAY_READ and MAY_WRITE.
	// The "^" form tested next needs just one common bit and does fit it.
	if ((rule->flags & IMA_MASK) && rule->mask != mask && func != POST_SETATTR)
		return false;
	if ((rule->flags & IMA_INMASK) && !(rule->mask & mask) && func != POST_SETATTR)
		return false;
	// A missing inode makes each file condition fail instead of being dereferenced.
	if ((rule->flags & IMA_FSMAGIC) && (!inode || rule->fsmagic != inode->i_sb->s_magic))
		return false;
	if ((rule->flags & IMA_FSNAME) && (!inode || strcmp(rule->fsname, inode->i_sb->s_type->name)))
		return false;
	if ((rule->flags & IMA_FSUUID) &&
	    (!inode || memcmp(rule->fsuuid, inode->i_sb->s_uuid, sizeof(rule->fsuuid))))
		return false;
	if ((rule->flags & IMA_UID) && !rule->uid_op(cred->uid, rule->uid))
		return false;
	if (rule->flags & IMA_EUID) {
		// A process with CAP_SETUID can switch between its ids, so any of the three may match. For
		// "euid=0", a process with euid 1000 and saved uid 0 matches with the capability and does
		// not match without it.
		if (has_capability_noaudit(current, CAP_SETUID)) {
			if (!rule->uid_op(cred->euid, rule->uid) && !rule->uid_op(cred->suid, rule->uid) &&
			    !rule->uid_op(cred->uid, rule->uid))
				return false;
		} else if (!rule->uid_op(cred->euid, rule->uid)) {
			return false;
		}
	}
	if ((rule->flags & IMA_GID) && !rule->gid_op(cred->gid, rule->gid))
		return false;
	if (rule->flags & IMA_EGID) {
		if (has_capability_noaudit(current, CAP_SETGID)) {
			if (!rule->gid_op(cred->egid, rule->gid) && !rule->gid_op(cred->sgid, rule->gid) &&
			    !rule->gid_op(cred->gid, rule->gid))
				return false;
		} else if (!rule->gid_op(cred->egid, rule->gid)) {
			return false;
		}
	}
	// The owner is first mapped through the mount's id mapping, so the rule is compared with the
	// owner as seen through that mount.
	if ((rule->flags & IMA_FOWNER) && (!inode || !rule->fowner_op(i_uid_into_vfsuid(idmap, inode), rule->fowner)))
		return false;
	if ((rule->flags & IMA_FGROUP) && (!inode || !rule->fgroup_op(i_gid_into_vfsgid(idmap, inode), rule->fgroup)))
		return false;
	// No security module here builds label rules: a label condition
	// never has a handle, and a rule carrying one never matches.
	for (int i = 0; i < MAX_HVK_RULES; i++)
		if (rule->hvk[i].args_p)
			return false;
	return true;
}

// Picks which cached verdict an appraisal belongs to. A rule without "func=" gives the file
// verdict, in step with process_measurement, which then switches its hook to FILE_CHECK.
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
	// The hooks for reads made by the kernel share one verdict.
	default:
		return IMA_READ_APPRAISE;
	}
}

// The policy text language.
enum policy_opt {
	// The order of this enum is used as an index: the seven actions must start at 0 and match the
	// actions table in ima_parse_rule, and policy_tokens must list its entries in the same order
	// because the audit text is taken from policy_tokens[token].
	Opt_measure,
	Opt_dont_measure,
	Opt_appraise,
	Opt_dont_appraise,
	Opt_audit,
	Opt_hash,
	Opt_dont_hash,
	// The six label options must stay together and in this order; ima_parse_rule subtracts
	// Opt_obj_user to get their slot.
	Opt_obj_user,
	Opt_obj_role,
	Opt_obj_type,
	Opt_subj_user,
	Opt_subj_role,
	Opt_subj_type,
	Opt_func,
	Opt_mask,
	Opt_fsmagic,
	Opt_fsname,
	Opt_fsuuid,
	Opt_uid_eq,
	Opt_euid_eq,
	Opt_gid_eq,
	Opt_egid_eq,
	Opt_fowner_eq,
	Opt_fgroup_eq,
	Opt_uid_gt,
	Opt_euid_gt,
	Opt_gid_gt,
	Opt_egid_gt,
	Opt_fowner_gt,
	Opt_fgroup_gt,
	Opt_uid_lt,
	Opt_euid_lt,
	Opt_gid_lt,
	Opt_egid_lt,
	Opt_fowner_lt,
	Opt_fgroup_lt,
	Opt_digest_type,
	Opt_appraise_type,
	Opt_appraise_flag,
	Opt_appraise_algos,
	Opt_permit_directio,
	Opt_pcr,
	Opt_template,
	Opt_keyrings,
	Opt_label,
	Opt_err
};

// The operator is part of the pattern, so "uid=", "uid>" and "uid<" are separate tokens and %s
// receives just the value. The null pattern at the end catches whatever did not match.
const struct match_token policy_tokens[] = {
	{Opt_measure, "measure"},
	{Opt_dont_measure, "dont_measure"},
	{Opt_appraise, "appraise"},
	{Opt_dont_appraise, "dont_appraise"},
	{Opt_audit, "audit"},
	{Opt_hash, "hash"},
	{Opt_dont_hash, "dont_hash"},
	{Opt_obj_user, "obj_user=%s"},
	{Opt_obj_role, "obj_role=%s"},
	{Opt_obj_type, "obj_type=%s"},
	{Opt_subj_user, "subj_user=%s"},
	{Opt_subj_role, "subj_role=%s"},
	{Opt_subj_type, "subj_type=%s"},
	{Opt_func, "func=%s"},
	{Opt_mask, "mask=%s"},
	{Opt_fsmagic, "fsmagic=%s"},
	{Opt_fsname, "fsname=%s"},
	{Opt_fsuuid, "fsuuid=%s"},
	{Opt_uid_eq, "uid=%s"},
	{Opt_euid_eq, "euid=%s"},
	{Opt_gid_eq, "gid=%s"},
	{Opt_egid_eq, "egid=%s"},
	{Opt_fowner_eq, "fowner=%s"},
	{Opt_fgroup_eq, "fgroup=%s"},
	{Opt_uid_gt, "uid>%s"},
	{Opt_euid_gt, "euid>%s"},
	{Opt_gid_gt, "gid>%s"},
	{Opt_egid_gt, "egid>%s"},
	{Opt_fowner_gt, "fowner>%s"},
	{Opt_fgroup_gt, "fgroup>%s"},
	{Opt_uid_lt, "uid<%s"},
	{Opt_euid_lt, "euid<%s"},
	{Opt_gid_lt, "gid<%s"},
	{Opt_egid_lt, "egid<%s"},
	{Opt_fowner_lt, "fowner<%s"},
	{Opt_fgroup_lt, "fgroup<%s"},
	{Opt_digest_type, "digest_type=%s"},
	{Opt_appraise_type, "appraise_type=%s"},
	{Opt_appraise_flag, "appraise_flag=%s"},
	{Opt_appraise_algos, "appraise_algos=%s"},
	{Opt_permit_directio, "permit_directio"},
	{Opt_pcr, "pcr=%s"},
	{Opt_template, "template=%s"},
	{Opt_keyrings, "keyrings=%s"},
	{Opt_label, "label=%s"},
	{Opt_err, nullptr},
};

struct hook_name {
	const char *name;
	enum ima_hooks func;
};

// PATH_CHECK and FILE_MMAP are second spellings of FILE_CHECK and MMAP_CHECK. POST_SETATTR has no
// name here, so policy text cannot ask for it.
const hook_name hook_names[] = {
	{"FILE_CHECK", FILE_CHECK},
	{"PATH_CHECK", FILE_CHECK},
	{"MODULE_CHECK", MODULE_CHECK},
	{"FIRMWARE_CHECK", FIRMWARE_CHECK},
	{"FILE_MMAP", MMAP_CHECK},
	{"MMAP_CHECK", MMAP_CHECK},
	{"MMAP_CHECK_REQPROT", MMAP_CHECK_REQPROT},
	{"BPRM_CHECK", BPRM_CHECK},
	{"CREDS_CHECK", CREDS_CHECK},
	{"KEXEC_KERNEL_CHECK", KEXEC_KERNEL_CHECK},
	{"KEXEC_INITRAMFS_CHECK", KEXEC_INITRAMFS_CHECK},
	{"POLICY_CHECK", POLICY_CHECK},
	{"KEXEC_CMDLINE", KEXEC_CMDLINE},
	{"KEY_CHECK", KEY_CHECK},
	{"CRITICAL_DATA", CRITICAL_DATA},
	{"SETXATTR_CHECK", SETXATTR_CHECK},
};

struct mask_name {
	const char *name;
	int mask;
};

const mask_name mask_names[] = {
	{"MAY_EXEC", MAY_EXEC},
	{"MAY_WRITE", MAY_WRITE},
	{"MAY_READ", MAY_READ},
	{"MAY_APPEND", MAY_APPEND},
};

void ima_log_string_op(struct audit_buffer *ab, const char *key, const char *value, char op)
{
	// There may be no audit buffer, and parsing must go on without one.
	if (!ab)
		return;
	if (op == '=')
		audit_log_format(ab, "%s=", key);
	else
		audit_log_format(ab, "%s%c", key, op);
	audit_log_format(ab, "%s ", value);
}

void ima_log_string(struct audit_buffer *ab, const char *key, const char *value)
{
	ima_log_string_op(ab, key, value, '=');
}

void ima_free_rule_opt_list(struct ima_rule_opt_list *list)
{
	if (!list)
		return;
	// The strings share one allocation, and the first item starts where it starts, so freeing that
	// item frees them together.
	if (list->count)
		kfree(list->items[0]);
	kfree(list);
}

// Splits "a|b|c" into a list over one private copy; an empty element is
// an error.
struct ima_rule_opt_list *ima_alloc_rule_opt_list(const substring_t *src)
{
	char *text = match_strdup(src);
	size_t count = 1;

	if (!text)
		return (struct ima_rule_opt_list *)ERR_PTR(-ENOMEM);
	// One more item than there are bars: "a|b|c" has two bars and gets three slots.
	for (char *p = text; *p; p++)
		count += *p == '|';
	struct ima_rule_opt_list *list =
		(struct ima_rule_opt_list *)kzalloc(sizeof(*list) + count * sizeof(char *), GFP_KERNEL);

	if (!list) {
		kfree(text);
		return (struct ima_rule_opt_list *)ERR_PTR(-ENOMEM);
	}
	char *rest = text, *item;

	// strsep puts a zero over each bar, so the items point into the copy. "a||b" and "a|" both
	// yield an empty item and are refused, and so is an empty value; a list that is returned
	// therefore has at least one item.
	while ((item = strsep(&rest, "|")) != nullptr) {
		if (!*item) {
			kfree(text);
			kfree(list);
			return (struct ima_rule_opt_list *)ERR_PTR(-EINVAL);
		}
		list->items[list->count++] = item;
	}
	return list;
}

// Frees a rule made by ima_parse_add_rule with the strings and lists it owns, including one that
// was parsed halfway. The entry must be off its list already. entry->tmpl is not freed, since the
// rule does not own it.
void ima_free_rule(struct ima_rule_entry *entry)
{
	if (!entry)
		return;
	kfree(entry->fsname);
	ima_free_rule_opt_list(entry->keyrings);
	ima_free_rule_opt_list(entry->label);
	for (int i = 0; i < MAX_HVK_RULES; i++)
		kfree(entry->hvk[i].args_p);
	kfree(entry);
}

// Turns "name,name" into a set with one bit per algorithm number: numbers 4 and 6 give 16 | 64 =
// 80. The same numbering is used by the test in process_measurement. 0 means an error, as a good
// list sets at least one bit. The text is cut up in the process.
unsigned int ima_parse_appraise_algos(char *arg)
{
	unsigned int res = 0;
	char *token;

	while ((token = strsep(&arg, ",")) != nullptr) {
		int idx = match_string(hash_algo_name, HASH_ALGO__LAST, token);

		if (idx < 0) {
			pr_err("ima: unknown hash algorithm \"%s\"", token);
			return 0;
		}
		if (!crypto_has_alg(hash_algo_name[idx], 0, 0)) {
			pr_err("ima: unavailable hash algorithm \"%s\", check your kernel configuration", token);
			return 0;
		}
		res |= 1U << idx;
	}
	return res;
}

// Judges the combination of options once the line is complete, as most conflicts do not depend on
// the order of the words. A hook must be listed below to be accepted, and an option bit passes
// only if that hook allows it.
bool ima_validate_rule(const struct ima_rule_entry *entry)
{
	unsigned int allowed;

	if (entry->action == 0)
		return false;
	if (entry->action != MEASURE && (entry->flags & IMA_PCR))
		return false;
	if (entry->action != APPRAISE &&
	    (entry->flags & (DIGSIG | MODSIG | BLACKLIST | IMA_VALIDATE_ALGOS)))
		return false;
	// The flag and the hook must be present together or absent together.
	if (((entry->flags & IMA_FUNC) != 0) != (entry->func != NONE))
		return false;

	constexpr unsigned int file_conditions = IMA_FUNC | IMA_MASK | IMA_FSMAGIC | IMA_UID | IMA_FOWNER |
						 IMA_FSUUID | IMA_INMASK | IMA_EUID | IMA_PCR | IMA_FSNAME |
						 IMA_GID | IMA_EGID | IMA_FGROUP | DIGSIG | DIRECTIO |
						 IMA_VALIDATE_ALGOS | BLACKLIST;
	bool has_label = false;

	for (int i = 0; i < MAX_HVK_RULES; i++)
		has_label |= entry->hvk[i].args_p != nullptr;

	switch (entry->func) {
	case NONE:
	case FILE_CHECK:
	case MMAP_CHECK:
	case MMAP_CHECK_REQPROT:
	case BPRM_CHECK:
	case CREDS_CHECK:
	case POST_SETATTR:
	case FIRMWARE_CHECK:
	case POLICY_CHECK:
		allowed = file_conditions | VERITY;
		break;
	// Images loaded by the kernel may carry the MODSIG option, but verity digests are not accepted
	// for them.
	case MODULE_CHECK:
	case KEXEC_KERNEL_CHECK:
	case KEXEC_INITRAMFS_CHECK:
		allowed = file_conditions | MODSIG;
		break;
	case KEXEC_CMDLINE:
		if (entry->action & ~(MEASURE | DONT_MEASURE))
			return false;
		allowed = IMA_FUNC | IMA_FSMAGIC | IMA_UID | IMA_FOWNER | IMA_FSUUID | IMA_EUID | IMA_PCR |
			  IMA_FSNAME | IMA_GID | IMA_EGID | IMA_FGROUP;
		break;
	case KEY_CHECK:
	case CRITICAL_DATA:
		// These hooks can be measured but not appraised, and label conditions make no sense
		// without a file.
		if (entry->action & ~(MEASURE | DONT_MEASURE) || has_label)
			return false;
		allowed = IMA_FUNC | IMA_UID | IMA_GID | IMA_PCR |
			  (entry->func == KEY_CHECK ? IMA_KEYRINGS : IMA_LABEL);
		break;
	case SETXATTR_CHECK:
		// This hook exists to limit the algorithms of written reference values, so a rule without
		// a list of them would say nothing.
		if (entry->action != APPRAISE || !(entry->flags & IMA_VALIDATE_ALGOS))
			return false;
		allowed = IMA_FUNC | IMA_VALIDATE_ALGOS;
		break;
	default:
		return false;
	}
	// New options are refused for every hook until they are added to its allowed set.
	if (entry->flags & ~allowed)
		return false;
	if ((entry->flags & BLACKLIST) && !(entry->flags & DIGSIG))
		return false;
	// Appraising a verity digest needs a signature, so "digest_type=verity" has to come with
	// "appraise_type=sigv3".
	if (entry->action == APPRAISE && (entry->flags & VERITY) && !(entry->flags & DIGSIG))
		return false;
	return true;
}

// One decimal id of a uid/gid token, mapped in the writer's namespace.
int parse_id(const substring_t *arg, bool group, u32 *out)
{
	char text[16];
	unsigned long v;

	// The return value is the full length of the source, so 16 or more means that the copy was
	// cut. The largest 32-bit id has 10 digits and fits.
	if (match_strlcpy(text, arg, sizeof(text)) >= sizeof(text))
		return -EINVAL;
	// The comparison refuses values over 32 bits. Without it 4294967296 would be cut to 0 and name
	// root.
	if (kstrtoul(text, 10, &v) || v != (u32)v)
		return -EINVAL;
	if (group) {
		kgid_t g = make_kgid(current_user_ns(), (gid_t)v);

		// An id with no mapping in the writer's namespace is refused. The value returned is
		// already the kernel's own, so callers wrap it without mapping it again.
		if (!gid_valid(g))
			return -EINVAL;
		*out = __kgid_val(g);
	} else {
		kuid_t u = make_kuid(current_user_ns(), (uid_t)v);

		if (!uid_valid(u))
			return -EINVAL;
		*out = __kuid_val(u);
	}
	return 0;
}

// Parses one line into entry, which must come zeroed, since a nonzero field is taken as a
// condition already given. The line is cut up on the way. On error the entry may hold allocations,
// and the caller frees them with ima_free_rule.
int ima_parse_rule(char *rule, struct ima_rule_entry *entry)
{
	struct audit_buffer *ab;
	char *from, *p;
	bool eid_token;
	int result = 0;

	ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_INTEGRITY_POLICY_RULE);
	init_rule(entry);
	entry->action = 0;

	while ((p = strsep(&rule, " \t")) != nullptr) {
		substring_t args[MAX_OPT_ARGS];
		int token;

		// Tested at the top, so an error in any word ends the loop in one place and the audit
		// record below is still completed.
		if (result < 0)
			break;
		// Two blanks in a row make strsep return an empty word.
		if (!*p || *p == ' ' || *p == '\t')
			continue;
		token = match_token(p, policy_tokens, args);
		switch (token) {
		case Opt_measure:
		case Opt_dont_measure:
		case Opt_appraise:
		case Opt_dont_appraise:
		case Opt_audit:
		case Opt_hash:
		case Opt_dont_hash: {
			static const int actions[] = {MEASURE, DONT_MEASURE, APPRAISE, DONT_APPRAISE,
						      AUDIT,   HASH,         DONT_HASH};

			ima_log_string(ab, "action", policy_tokens[token].pattern);
			// A line has exactly one action; a second one is an error, and a line without any
			// fails in ima_validate_rule.
			if (entry->action)
				result = -EINVAL;
			else
				entry->action = actions[token];
			break;
		}
		case Opt_func: {
			ima_log_string(ab, "func", args[0].from);
			if (entry->func)
				result = -EINVAL;
			const hook_name *found = nullptr;

			for (const hook_name &h : hook_names)
				if (!strcmp(args[0].from, h.name))
					found = &h;
			if (!found)
				result = -EINVAL;
			else if (!result) {
				entry->func = found->func;
				entry->flags |= IMA_FUNC;
			}
			break;
		}
		case Opt_mask: {
			ima_log_string(ab, "mask", args[0].from);
			if (entry->mask)
				result = -EINVAL;
			from = args[0].from;
			// "^" changes how the mask is compared, not which bit it names: "mask=^MAY_READ"
			// stores MAY_READ with IMA_INMASK in place of IMA_MASK.
			if (*from == '^')
				from++;
			const mask_name *found = nullptr;

			for (const mask_name &m : mask_names)
				if (!strcmp(from, m.name))
					found = &m;
			if (!found)
				result = -EINVAL;
			if (!result) {
				entry->mask = found->mask;
				entry->flags |= *args[0].from == '^' ? IMA_INMASK : IMA_MASK;
			}
			break;
		}
		case Opt_fsmagic:
			ima_log_string(ab, "fsmagic", args[0].from);
			// Read as hexadecimal, with or without "0x". A second value is refused because the
			// first left the field nonzero.
			if (entry->fsmagic || kstrtoul(args[0].from, 16, &entry->fsmagic))
				result = -EINVAL;
			else
				entry->flags |= IMA_FSMAGIC;
			break;
		case Opt_fsname:
			ima_log_string(ab, "fsname", args[0].from);
			// A repeated fsname replaces the earlier one, which has to be freed first.
			kfree(entry->fsname);
			entry->fsname = kstrdup(args[0].from, GFP_KERNEL);
			if (!entry->fsname)
				result = -ENOMEM;
			else
				entry->flags |= IMA_FSNAME;
			break;
		case Opt_keyrings:
		case Opt_label: {
			bool keyrings = token == Opt_keyrings;
			struct ima_rule_opt_list **slot = keyrings ? &entry->keyrings : &entry->label;

			ima_log_string(ab, keyrings ? "keyrings" : "label", args[0].from);
			if (*slot) {
				result = -EINVAL;
				break;
			}
			struct ima_rule_opt_list *list = ima_alloc_rule_opt_list(&args[0]);

			if (IS_ERR(list)) {
				result = (int)PTR_ERR(list);
				break;
			}
			*slot = list;
			entry->flags |= keyrings ? IMA_KEYRINGS : IMA_LABEL;
			break;
		}
		case Opt_fsuuid: {
			uuid_t u;

			ima_log_string(ab, "fsuuid", args[0].from);
			// The flag, and not the bytes, tells whether an id was given before.
			if ((entry->flags & IMA_FSUUID) || uuid_parse(args[0].from, &u)) {
				result = -EINVAL;
				break;
			}
			memcpy(entry->fsuuid, &u, sizeof(entry->fsuuid));
			entry->flags |= IMA_FSUUID;
			break;
		}
		case Opt_uid_gt:
		case Opt_euid_gt:
		case Opt_uid_lt:
		case Opt_euid_lt:
		case Opt_uid_eq:
		case Opt_euid_eq: {
			u32 id;
			char op = token == Opt_uid_gt || token == Opt_euid_gt   ? '>'
				  : token == Opt_uid_lt || token == Opt_euid_lt ? '<'
										: '=';

			// uid and euid conditions share entry->uid and differ in the flag, so "uid=0 euid=0"
			// on one line fails at the second word.
			eid_token = token == Opt_euid_eq || token == Opt_euid_gt || token == Opt_euid_lt;
			ima_log_string_op(ab, eid_token ? "euid" : "uid", args[0].from, op);
			// Set before the checks, which does no harm: if they fail the whole rule is discarded.
			entry->uid_op = op == '>' ? uid_gt_op : op == '<' ? uid_lt_op : uid_eq_op;
			if (uid_valid(entry->uid) || parse_id(&args[0], false, &id)) {
				result = -EINVAL;
				break;
			}
			entry->uid = KUIDT_INIT(id);
			entry->flags |= eid_token ? IMA_EUID : IMA_UID;
			break;
		}
		case Opt_gid_gt:
		case Opt_egid_gt:
		case Opt_gid_lt:
		case Opt_egid_lt:
		case Opt_gid_eq:
		case Opt_egid_eq: {
			u32 id;
			char op = token == Opt_gid_gt || token == Opt_egid_gt   ? '>'
				  : token == Opt_gid_lt || token == Opt_egid_lt ? '<'
										: '=';

			// Group ids work the same way, with gid and egid sharing entry->gid.
			eid_token = token == Opt_egid_eq || token == Opt_egid_gt || token == Opt_egid_lt;
			ima_log_string_op(ab, eid_token ? "egid" : "gid", args[0].from, op);
			entry->gid_op = op == '>' ? gid_gt_op : op == '<' ? gid_lt_op : gid_eq_op;
			if (gid_valid(entry->gid) || parse_id(&args[0], true, &id)) {
				result = -EINVAL;
				break;
			}
			entry->gid = KGIDT_INIT(id);
			entry->flags |= eid_token ? IMA_EGID : IMA_GID;
			break;
		}
		case Opt_fowner_gt:
		case Opt_fowner_lt:
		case Opt_fowner_eq: {
			u32 id;
			char op = token == Opt_fowner_gt ? '>' : token == Opt_fowner_lt ? '<' : '=';

			ima_log_string_op(ab, "fowner", args[0].from, op);
			// File owners use the vfsuid comparisons, because ima_match_rules passes an owner
			// mapped through the mount.
			entry->fowner_op = op == '>' ? vfsuid_gt_kuid : op == '<' ? vfsuid_lt_kuid : vfsuid_eq_op;
			if (uid_valid(entry->fowner) || parse_id(&args[0], false, &id)) {
				result = -EINVAL;
				break;
			}
			entry->fowner = KUIDT_INIT(id);
			entry->flags |= IMA_FOWNER;
			break;
		}
		case Opt_fgroup_gt:
		case Opt_fgroup_lt:
		case Opt_fgroup_eq: {
			u32 id;
			char op = token == Opt_fgroup_gt ? '>' : token == Opt_fgroup_lt ? '<' : '=';

			ima_log_string_op(ab, "fgroup", args[0].from, op);
			entry->fgroup_op = op == '>' ? vfsgid_gt_kgid : op == '<' ? vfsgid_lt_kgid : vfsgid_eq_op;
			if (gid_valid(entry->fgroup) || parse_id(&args[0], true, &id)) {
				result = -EINVAL;
				break;
			}
			entry->fgroup = KGIDT_INIT(id);
			entry->flags |= IMA_FGROUP;
			break;
		}
		case Opt_obj_user:
		case Opt_obj_role:
		case Opt_obj_type:
		case Opt_subj_user:
		case Opt_subj_role:
		case Opt_subj_type: {
			static const char *const keys[] = {"obj_user",  "obj_role",  "obj_type",
							   "subj_user", "subj_role", "subj_type"};
			static const int audit_types[] = {19, 20, 21, 13, 14, 15};
			// Gives 0 to 5, the common index of keys, audit_types and entry->hvk; Opt_subj_user,
			// for example, gives 3.
			int slot = token - Opt_obj_user;

			ima_log_string(ab, keys[slot], args[0].from);
			if (entry->hvk[slot].args_p) {
				result = -EINVAL;
				break;
			}
			entry->hvk[slot].args_p = match_strdup(&args[0]);
			if (!entry->hvk[slot].args_p) {
				result = -ENOMEM;
				break;
			}
			entry->hvk[slot].type = audit_types[slot];
			// No security module here builds label rules.
			pr_warn("ima: rule for HVK '%s' is undefined\n", entry->hvk[slot].args_p);
			// While the boot rules are active such a rule is refused. Once a custom policy is in
			// force it is accepted, but it keeps args_p and so ima_match_rules does not let it
			// match.
			if (ima_rules == &ima_default_rules) {
				kfree(entry->hvk[slot].args_p);
				entry->hvk[slot].args_p = nullptr;
				result = -EINVAL;
			}
			break;
		}
		case Opt_digest_type:
			ima_log_string(ab, "digest_type", args[0].from);
			// Word order matters here: digest_type has to come before appraise_type, so
			// "digest_type=verity appraise_type=sigv3" is accepted and the reverse is refused.
			if (entry->flags & DIGSIG)
				result = -EINVAL;
			else if (!strcmp(args[0].from, "verity"))
				entry->flags |= VERITY;
			else
				result = -EINVAL;
			break;
		case Opt_appraise_type:
			ima_log_string(ab, "appraise_type", args[0].from);
			// "imasig" excludes verity and "sigv3" requires it. Either one also turns on the
			// blacklist check.
			if (!strcmp(args[0].from, "imasig")) {
				if (entry->flags & VERITY)
					result = -EINVAL;
				else
					entry->flags |= DIGSIG | BLACKLIST;
			} else if (!strcmp(args[0].from, "sigv3")) {
				if (!(entry->flags & VERITY))
					result = -EINVAL;
				else
					entry->flags |= DIGSIG | BLACKLIST;
			} else {
				result = -EINVAL;
			}
			break;
		case Opt_appraise_flag:
			// The word is accepted and logged but sets nothing; the blacklist bit comes from
			// appraise_type.
			ima_log_string(ab, "appraise_flag", args[0].from);
			break;
		case Opt_appraise_algos: {
			ima_log_string(ab, "appraise_algos", args[0].from);
			if (entry->allowed_algos) {
				result = -EINVAL;
				break;
			}
			// Parsed from a copy, because the algorithm parser overwrites the commas.
			char *algos = match_strdup(&args[0]);

			if (!algos) {
				result = -ENOMEM;
				break;
			}
			entry->allowed_algos = ima_parse_appraise_algos(algos);
			kfree(algos);
			if (!entry->allowed_algos)
				result = -EINVAL;
			else
				entry->flags |= IMA_VALIDATE_ALGOS;
			break;
		}
		case Opt_permit_directio:
			entry->flags |= DIRECTIO;
			break;
		case Opt_pcr: {
			int pcr;

			ima_log_string(ab, "pcr", args[0].from);
			// Registers are remembered as bits of the unsigned long measured_pcrs, and 63 is the
			// highest bit of a 64-bit one.
			if (kstrtoint(args[0].from, 10, &pcr) || pcr < 0 || pcr > 63)
				result = -EINVAL;
			else {
				entry->pcr = pcr;
				entry->flags |= IMA_PCR;
			}
			break;
		}
		case Opt_template: {
			ima_log_string(ab, "template", args[0].from);
			// The action must already have been read, so "measure" has to stand before "template="
			// on the line.
			if (entry->action != MEASURE || entry->tmpl) {
				result = -EINVAL;
				break;
			}
			struct ima_template_desc *t = lookup_template_desc(args[0].from);

			if (!t) {
				result = -EINVAL;
				break;
			}
			result = template_desc_init_fields(t->fmt, &t->fields, &t->num_fields);
			if (!result)
				entry->tmpl = t;
			break;
		}
		default:
			ima_log_string(ab, "UNKNOWN", p);
			result = -EINVAL;
			break;
		}
	}
	// A good appraise rule leaves its mode bit in temp_ima_appraise, where it has no effect until
	// the policy is committed; ima_delete_rules clears it if the rules are dropped.
	if (!result && !ima_validate_rule(entry))
		result = -EINVAL;
	else if (!result && entry->action == APPRAISE)
		temp_ima_appraise |= ima_appraise_flag(entry->func);
	// Only advice, given once: the rule is accepted either way. A rule without a template is
	// judged by the current default one.
	if (!result && entry->action == MEASURE && (entry->flags & VERITY) && !verity_notice_given) {
		struct ima_template_desc *t = entry->tmpl ? entry->tmpl : ima_template_desc_current();
		bool has_ngv2 = false;

		for (int i = 0; t && i < t->num_fields; i++)
			has_ngv2 |= !strcmp(t->fields[i]->field_id, "d-ngv2");
		if (!has_ngv2) {
			verity_notice_given = true;
			pr_notice("ima: verity rules should include d-ngv2\n");
		}
	}
	if (ab) {
		audit_log_format(ab, "res=%d", !result);
		audit_log_end(ab);
	}
	return result;
}

} // namespace

extern "C" {

// Union of the actions found in the active list. The file hooks test it first, so 0 switches them
// off.
int ima_policy_flag;
// Appraisal mode bits collected while rules are parsed, waiting for ima_update_policy_flags.
int temp_ima_appraise;
bool ima_fail_unverifiable_sigs;
// A set of algorithm bits; 0 means that no SETXATTR_CHECK rule has set it.
atomic_t ima_setxattr_allowed_hash_algorithms;
LIST_HEAD(ima_default_rules);
LIST_HEAD(ima_policy_rules);
LIST_HEAD(ima_temp_rules);
struct list_head *ima_rules = &ima_default_rules;

static int __init default_measure_policy_setup(char *)
{
	// Does not replace a set already chosen by "ima_policy=".
	if (!ima_policy)
		ima_policy = 1;
	return 1;
}
__setup("ima_tcb", default_measure_policy_setup);

static int __init policy_setup(char *str)
{
	char *p;

	// One parameter can hold several names, as in "tcb|appraise_tcb". An unknown name is reported
	// and the rest are still read.
	while ((p = strsep(&str, " |\n")) != nullptr) {
		if (!strcmp(p, "tcb") && !ima_policy)
			ima_policy = 2;
		else if (!strcmp(p, "appraise_tcb"))
			ima_use_appraise_tcb = true;
		else if (!strcmp(p, "secure_boot"))
			ima_use_secure_boot = true;
		else if (!strcmp(p, "critical_data"))
			ima_use_critical_data = true;
		else if (!strcmp(p, "fail_securely"))
			ima_fail_unverifiable_sigs = true;
		else
			pr_err("ima: policy \"%s\" not found", p);
	}
	return 1;
}
__setup("ima_policy=", policy_setup);

static int __init default_appraise_policy_setup(char *)
{
	ima_use_appraise_tcb = true;
	return 1;
}
__setup("ima_appraise_tcb", default_appraise_policy_setup);

// Walks the active list in order and collects the actions for one access. Each kind of action is
// settled by the first rule that matches for it, and the walk ends when no kind is left open. The
// outputs keep the caller's values unless a matching rule sets them.
int ima_match_policy(struct mnt_idmap *idmap, struct inode *inode, const struct cred *cred, u32,
		     enum ima_hooks func, int mask, int flags, int *pcr, struct ima_template_desc **template_desc,
		     const char *func_data, unsigned int *allowed_algos)
{
	struct ima_rule_entry *entry;
	struct list_head *rules;
	// The "dont" form of an action sits one bit above it, so a request for measurement looks for
	// both MEASURE and DONT_MEASURE rules.
	int action = 0, actmask = flags | (flags << 1);

	if (template_desc && !*template_desc)
		*template_desc = ima_template_desc_current();

	rcu_read_lock();
	rules = rcu_dereference(ima_rules);
	list_for_each_entry_rcu(entry, rules, list) {
		if (!(entry->action & actmask))
			continue;
		if (!ima_match_rules(entry, idmap, inode, cred, func, mask, func_data))
			continue;
		action |= (int)(entry->flags & IMA_NONACTION_FLAGS);
		// A "dont" rule lies outside IMA_DO_MASK and adds no action here; its effect is to close
		// the kind below.
		action |= entry->action & (int)IMA_DO_MASK;
		if (entry->action & APPRAISE) {
			action |= (int)get_subaction(entry, func);
			// An appraise match takes back a hash action that an earlier rule asked for.
			action &= ~HASH;
			if (ima_fail_unverifiable_sigs)
				action |= (int)IMA_FAIL_UNVERIFIABLE_SIGS;
			if (allowed_algos && (entry->flags & IMA_VALIDATE_ALGOS))
				*allowed_algos = entry->allowed_algos;
		}
		// Closes both bits of the pair: after DONT_MEASURE matches, shifting down also removes
		// MEASURE, and later measure rules are skipped.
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

// Recomputes the summary that the hooks consult from the list now active. It has to run after each
// change of the rules, or new actions would stay masked out in ima_get_action.
void ima_update_policy_flags(void)
{
	struct ima_rule_entry *entry;
	struct list_head *rules;
	int new_policy_flag = 0;

	rcu_read_lock();
	rules = rcu_dereference(ima_rules);
	list_for_each_entry_rcu(entry, rules, list) {
		if (entry->func == SETXATTR_CHECK) {
			// Stored just while the value is still 0, so the first such rule wins and later ones
			// do not replace it. These rules do not count towards the action flags.
			atomic_cmpxchg(&ima_setxattr_allowed_hash_algorithms, 0, (int)entry->allowed_algos);
			continue;
		}
		if (entry->action & (int)IMA_DO_MASK)
			new_policy_flag |= entry->action;
	}
	rcu_read_unlock();
	ima_appraise |= temp_ima_appraise;
	// With no appraisal mode set, appraise rules are kept in the list but not acted on.
	if (!ima_appraise)
		new_policy_flag &= ~APPRAISE;
	ima_policy_flag = new_policy_flag & (int)IMA_DO_MASK;
}

// Builds the boot list from the start-up parameters. The order of the calls is the order of
// matching: exclusions before measure rules, and secure boot rules before the general appraise
// rules.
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
	// Architecture rules come only with secure boot, which needs EFI.
	if (!arch_get_ima_policy())
		pr_info("ima: No architecture policies found\n");
	if (ima_use_secure_boot)
		n = add_rules(n, secure_boot_rules, ARRAY_SIZE(secure_boot_rules));
	if (ima_use_appraise_tcb)
		n = add_rules(n, default_appraise_rules, ARRAY_SIZE(default_appraise_rules));
	if (ima_use_critical_data)
		n = add_rules(n, critical_data_rules, ARRAY_SIZE(critical_data_rules));
	atomic_set(&ima_setxattr_allowed_hash_algorithms, 0);
	ima_update_policy_flags();
}

// Takes one line of policy text and returns how many bytes it used, so the caller can go on with
// the next; blank lines and comments count as used too. "audit" and its newline give 5 + 1 = 6. A
// good rule waits in ima_temp_rules until ima_update_policy.
ssize_t ima_parse_add_rule(char *rule)
{
	static const char op[] = "update_policy";
	struct ima_rule_entry *entry;
	char *p = strsep(&rule, "\n");
	// Measured before leading blanks are skipped and before the parser cuts the line, both of
	// which would make it too short.
	ssize_t len = (ssize_t)strlen(p) + 1;
	int result;

	p += strspn(p, " \t");
	if (*p == '#' || *p == '\0')
		return len;
	entry = (struct ima_rule_entry *)kzalloc(sizeof(*entry), GFP_KERNEL);
	if (!entry) {
		integrity_audit_msg(AUDIT_INTEGRITY_STATUS, nullptr, nullptr, op, "-ENOMEM", -ENOMEM, 0);
		return -ENOMEM;
	}
	INIT_LIST_HEAD(&entry->list);
	result = ima_parse_rule(p, entry);
	if (result) {
		ima_free_rule(entry);
		integrity_audit_msg(AUDIT_INTEGRITY_STATUS, nullptr, nullptr, op, "invalid-policy", result, 0);
		return result;
	}
	// No RCU reader walks this list, so a plain insertion is enough.
	list_add_tail(&entry->list, &ima_temp_rules);
	return len;
}

// A commit with no rules is refused; it would otherwise replace the boot policy with an empty one.
int ima_check_policy(void) { return list_empty(&ima_temp_rules) ? -EINVAL : 0; }

void ima_update_policy(void)
{
	// Each rule is published on its own; readers of the custom list see
	// a prefix of the new rules until the last one lands.
	while (!list_empty(&ima_temp_rules)) {
		struct list_head *first = ima_temp_rules.next;

		// The entry must leave the waiting list first, as it has a single list link.
		list_del(first);
		list_add_tail_rcu(first, &ima_policy_rules);
	}
	synchronize_rcu();
	if (ima_rules != &ima_policy_rules) {
		// Switches the hooks off during the change of lists, so that the old summary is not used
		// with the new rules. ima_update_policy_flags below turns them on again.
		ima_policy_flag = 0;
		rcu_assign_pointer(ima_rules, &ima_policy_rules);
		synchronize_rcu();
	}
	ima_update_policy_flags();
	// Keys that waited for a custom policy are measured against it.
	ima_process_queued_keys();
}

// Drops rules that were written but not committed. They were not published to RCU readers, so they
// can be freed at once, and the safe iterator is needed because each entry is freed during the
// walk. The mode bits are cleared too, so that they do not leak into a later policy.
void ima_delete_rules(void)
{
	struct ima_rule_entry *entry, *tmp;

	temp_ima_appraise = 0;
	list_for_each_entry_safe(entry, tmp, &ima_temp_rules, list) {
		list_del(&entry->list);
		ima_free_rule(entry);
	}
}

} // extern "C"
