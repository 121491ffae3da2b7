// Audit rules: the wire form a daemon sends, the kernel form kept on the
// eight filter lists, listing and deletion, and the user and exclude lists
// evaluated outside system-call auditing.
//
// Every change holds audit_filter_mutex; evaluation holds only the RCU
// read lock, so entries are unlinked with RCU list operations and freed
// after a grace period. audit_rules_list keeps the same rules in the same
// order for listing.
#include <korvu/audit.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/kthread.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/security.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>

#include "audit_internal.h"

#undef pr_fmt
// Turns rule messages from user space into list entries and judges the user and exclude lists
// against the current task. audit_rule_change parses a message into an entry, then either links
// that entry in or uses it as a template to find and remove an equal one. A linked entry sits on
// two lists: one walked by evaluation, which may be an inode bucket, and one walked by listing and
// by the recount of wanted calls. Counters and the call bitmap are derived from the linked rules,
// so they are updated under the same mutex, after the lists change. When the security policy
// changes, affected entries are copied and swapped in place, since readers may still hold the old
// ones.
#define pr_fmt(fmt) "auditfilter: " fmt

extern "C" {

/* Rules on one inode number, hashed by its low bits. */
struct list_head audit_inode_hash[AUDIT_INODE_BUCKETS] = {
	LIST_HEAD_INIT(audit_inode_hash[0]), LIST_HEAD_INIT(audit_inode_hash[1]),
	LIST_HEAD_INIT(audit_inode_hash[2]), LIST_HEAD_INIT(audit_inode_hash[3]),
	LIST_HEAD_INIT(audit_inode_hash[4]), LIST_HEAD_INIT(audit_inode_hash[5]),
	LIST_HEAD_INIT(audit_inode_hash[6]), LIST_HEAD_INIT(audit_inode_hash[7]),
	LIST_HEAD_INIT(audit_inode_hash[8]), LIST_HEAD_INIT(audit_inode_hash[9]),
	LIST_HEAD_INIT(audit_inode_hash[10]), LIST_HEAD_INIT(audit_inode_hash[11]),
	LIST_HEAD_INIT(audit_inode_hash[12]), LIST_HEAD_INIT(audit_inode_hash[13]),
	LIST_HEAD_INIT(audit_inode_hash[14]), LIST_HEAD_INIT(audit_inode_hash[15]),
	LIST_HEAD_INIT(audit_inode_hash[16]), LIST_HEAD_INIT(audit_inode_hash[17]),
	LIST_HEAD_INIT(audit_inode_hash[18]), LIST_HEAD_INIT(audit_inode_hash[19]),
	LIST_HEAD_INIT(audit_inode_hash[20]), LIST_HEAD_INIT(audit_inode_hash[21]),
	LIST_HEAD_INIT(audit_inode_hash[22]), LIST_HEAD_INIT(audit_inode_hash[23]),
	LIST_HEAD_INIT(audit_inode_hash[24]), LIST_HEAD_INIT(audit_inode_hash[25]),
	LIST_HEAD_INIT(audit_inode_hash[26]), LIST_HEAD_INIT(audit_inode_hash[27]),
	LIST_HEAD_INIT(audit_inode_hash[28]), LIST_HEAD_INIT(audit_inode_hash[29]),
	LIST_HEAD_INIT(audit_inode_hash[30]), LIST_HEAD_INIT(audit_inode_hash[31]),
};

// Holds the rules without an equal inode field or a watch. Those two kinds are linked in
// audit_inode_hash instead, so a walk of these lists alone misses them.
struct list_head audit_filter_list[AUDIT_NR_FILTERS] = {
	LIST_HEAD_INIT(audit_filter_list[0]), LIST_HEAD_INIT(audit_filter_list[1]),
	LIST_HEAD_INIT(audit_filter_list[2]), LIST_HEAD_INIT(audit_filter_list[3]),
	LIST_HEAD_INIT(audit_filter_list[4]), LIST_HEAD_INIT(audit_filter_list[5]),
	LIST_HEAD_INIT(audit_filter_list[6]), LIST_HEAD_INIT(audit_filter_list[7]),
};
// Linked through rule.list, while the evaluation lists use entry.list. A rule is here under its
// list number even when evaluation finds it through an inode bucket.
struct list_head audit_rules_list[AUDIT_NR_FILTERS] = {
	LIST_HEAD_INIT(audit_rules_list[0]), LIST_HEAD_INIT(audit_rules_list[1]),
	LIST_HEAD_INIT(audit_rules_list[2]), LIST_HEAD_INIT(audit_rules_list[3]),
	LIST_HEAD_INIT(audit_rules_list[4]), LIST_HEAD_INIT(audit_rules_list[5]),
	LIST_HEAD_INIT(audit_rules_list[6]), LIST_HEAD_INIT(audit_rules_list[7]),
};
DEFINE_MUTEX(audit_filter_mutex);
// Counts linked rules except those on the user, exclude and filesystem lists. audit_add_rule and
// audit_rule_unlinked must apply the same test or the count drifts.
int audit_n_rules;
// Number of linked rules for which audit_match_signal holds. The test reads only the mask and the
// arch field, which stay fixed while a rule is linked, so additions and removals balance.
int audit_signals;
// One bit a call, rebuilt by audit_count_exit_calls after each change to the rule lists.
u32 audit_exit_calls[AUDIT_BITMASK_SIZE];

} // extern "C"

/* The calls some exit rule names, from the rules' masks: only these need
 * a real event, for no exit or inode rule is evaluated on another call.
 * A rule on the ring exit list opens every call, as a ring operation run
 * inside any call is judged in that call's event. Each word is written
 * whole, so a call's entry sees it before or after the change: a call
 * that enters while a rule is being added is as one made just before it.
 * audit_filter_mutex held. */
static void audit_count_exit_calls(void)
{
	// Built from nothing in a local array, because bits of a removed rule can't simply be cleared:
	// another rule may name the same call.
	u32 calls[AUDIT_BITMASK_SIZE] = {};
	struct audit_krule *r;

	if (!list_empty(&audit_rules_list[AUDIT_FILTER_URING_EXIT]))
		memset(calls, 0xff, sizeof(calls));
	// Inode and watch rules are covered too, because audit_rules_list holds them whichever bucket
	// they are evaluated from.
	list_for_each_entry(r, &audit_rules_list[AUDIT_FILTER_EXIT], list)
		for (int i = 0; i < AUDIT_BITMASK_SIZE; i++)
			calls[i] |= r->mask[i];
	for (int i = 0; i < AUDIT_BITMASK_SIZE; i++)
		WRITE_ONCE(audit_exit_calls[i], calls[i]);
}

/* Rules added at the back rank below earlier ones, rules added in front
 * above all. */
static u64 prio_low = ~0ULL / 2;
// The two counters move apart from the middle of the range. The first rule in front gets ~0ULL / 2
// and the next one more; the first at the back gets ~0ULL / 2 - 1 and the next one less. Front
// rules therefore outrank back rules whatever order they arrive in, and priorities stay comparable
// between an inode bucket and a plain list.
static u64 prio_high = ~0ULL / 2 - 1;

// Call bitmaps by class, null until audit_register_class fills them. Once set, a slot is neither
// replaced nor freed here.
static u32 *classes[AUDIT_SYSCALL_CLASSES];

/* Wire codes in internal order. */
static const u32 audit_ops[] = {
	[Audit_equal] = AUDIT_EQUAL,
	[Audit_not_equal] = AUDIT_NOT_EQUAL,
	[Audit_bitmask] = AUDIT_BIT_MASK,
	[Audit_bittest] = AUDIT_BIT_TEST,
	[Audit_lt] = AUDIT_LESS_THAN,
	[Audit_gt] = AUDIT_GREATER_THAN,
	[Audit_le] = AUDIT_LESS_THAN_OR_EQUAL,
	[Audit_ge] = AUDIT_GREATER_THAN_OR_EQUAL,
};

// Translates a wire operator to its index in audit_ops by linear search. An unknown code runs to
// the end and gives Audit_bad, which the parser must refuse before the value is used as an index
// again by audit_krule_to_data.
static u32 audit_to_op(u32 op)
{
	u32 n;

	for (n = Audit_equal; n < Audit_bad && audit_ops[n] != op; n++)
		;
	return n;
}

// Compares as unsigned 32-bit numbers, so a negative value cast by the caller ranks above the
// positive ones: -1 becomes 4294967295.
extern "C" int audit_comparator(u32 left, u32 op, u32 right)
{
	switch (op) {
	case Audit_equal:
		return left == right;
	case Audit_not_equal:
		return left != right;
	case Audit_lt:
		return left < right;
	case Audit_le:
		return left <= right;
	case Audit_gt:
		return left > right;
	case Audit_ge:
		return left >= right;
	// One shared bit is enough here, while the bit test below needs all bits of right. With left 6
	// and right 3, the common part is 2: the mask test holds and the bit test fails.
	case Audit_bitmask:
		return (left & right) != 0;
	case Audit_bittest:
		return (left & right) == right;
	default:
		return 0;
	}
}

// Kernel ids are compared through the uid helpers, not as raw numbers. The two bit operators have
// no meaning for ids and give 0; audit_field_valid refuses them at parse time.
extern "C" int audit_uid_comparator(kuid_t left, u32 op, kuid_t right)
{
	switch (op) {
	case Audit_equal:
		return uid_eq(left, right);
	case Audit_not_equal:
		return !uid_eq(left, right);
	case Audit_lt:
		return uid_lt(left, right);
	case Audit_le:
		return uid_lte(left, right);
	case Audit_gt:
		return uid_gt(left, right);
	case Audit_ge:
		return uid_gte(left, right);
	default:
		return 0;
	}
}

extern "C" int audit_gid_comparator(kgid_t left, u32 op, kgid_t right)
{
	switch (op) {
	case Audit_equal:
		return gid_eq(left, right);
	case Audit_not_equal:
		return !gid_eq(left, right);
	case Audit_lt:
		return gid_lt(left, right);
	// The two inclusive orderings are written as the negation of the opposite strict one, which is
	// the same thing for a total order.
	case Audit_le:
		return !gid_gt(left, right);
	case Audit_gt:
		return gid_gt(left, right);
	case Audit_ge:
		return !gid_lt(left, right);
	default:
		return 0;
	}
}

// Records the calls of one class from a list ended by ~0U. A class can be registered once; a
// second attempt is refused, so pointers already read from classes stay good.
extern "C" int audit_register_class(int cls, unsigned int *list)
{
	if (cls < 0 || cls >= AUDIT_SYSCALL_CLASSES || classes[cls])
		return -EINVAL;
	auto *p = static_cast<u32 *>(kcalloc(AUDIT_BITMASK_SIZE, sizeof(u32), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	while (*list != ~0U) {
		unsigned int n = *list++;
		// The top AUDIT_SYSCALL_CLASSES bits of a rule mask are the class bits that
		// audit_data_to_entry expands. A call number among them would set a class bit again during
		// that expansion, so the whole list is refused.
		if (n >= AUDIT_BITMASK_SIZE * 32 - AUDIT_SYSCALL_CLASSES) {
			kfree(p);
			return -EINVAL;
		}
		p[AUDIT_WORD(n)] |= AUDIT_BIT(n);
	}
	// Stored only when complete, so a bad list leaves the slot empty and free for another attempt.
	classes[cls] = p;
	return 0;
}

extern "C" int audit_match_class(int cls, unsigned int syscall)
{
	// Keeps the word index inside the bitmap; a call number beyond it belongs to no class.
	if (unlikely(syscall >= AUDIT_BITMASK_SIZE * 32))
		return 0;
	if (unlikely(cls < 0 || cls >= AUDIT_SYSCALL_CLASSES || !classes[cls]))
		return 0;
	return (classes[cls][AUDIT_WORD(syscall)] & AUDIT_BIT(syscall)) != 0;
}

// True when the rule mask and the class share at least one call. An unregistered class shares
// none.
static bool audit_match_class_bits(int cls, const u32 *mask)
{
	if (!classes[cls])
		return false;
	for (int i = 0; i < AUDIT_BITMASK_SIZE; i++)
		if (mask[i] & classes[cls][i])
			return true;
	return false;
}

static bool audit_match_signal(const struct audit_entry *entry)
{
	const struct audit_field *arch = entry->rule.arch_f;

	// Without an arch field the rule applies to both call tables, and the same number can mean
	// different calls in each, so either signal class counts.
	if (!arch)
		return audit_match_class_bits(AUDIT_CLASS_SIGNAL, entry->rule.mask) ||
		       audit_match_class_bits(AUDIT_CLASS_SIGNAL_32, entry->rule.mask);
	if (arch->val == AUDIT_ARCH_I386)
		return audit_match_class_bits(AUDIT_CLASS_SIGNAL_32, entry->rule.mask);
	return audit_match_class_bits(AUDIT_CLASS_SIGNAL, entry->rule.mask);
}

static bool audit_label_field(u32 type)
{
	return (type >= AUDIT_SUBJ_USER && type <= AUDIT_SUBJ_CLR) ||
	       (type >= AUDIT_OBJ_USER && type <= AUDIT_OBJ_LEV_HIGH);
}

// Frees an entry that no reader can reach, including one half built by the parser or by
// audit_dupe_rule. It doesn't touch rule.tree: whoever holds a tree reference must drop it
// separately.
extern "C" void audit_free_entry(struct audit_entry *e)
{
	if (!e)
		return;
	// The fields pointer is tested because a message may carry no fields at all, in which case no
	// array was allocated.
	for (u32 i = 0; i < e->rule.field_count && e->rule.fields; i++) {
		struct audit_field *f = &e->rule.fields[i];
		if (audit_label_field(f->type)) {
			security_audit_rule_free(f->hvk_rule);
			kfree(f->hvk_str);
		}
	}
	if (e->rule.watch)
		audit_put_watch(e->rule.watch);
	// Reached only for entries that were not retired from the lists here: the removal paths take
	// the mark off and clear exe before call_rcu, since this may also run as the RCU callback.
	if (e->rule.exe)
		audit_remove_mark(e->rule.exe);
	kfree(e->rule.fields);
	kfree(e->rule.filterkey);
	kfree(e);
}

extern "C" void audit_free_rule_rcu(struct rcu_head *head)
{
	audit_free_entry(container_of(head, struct audit_entry, rcu));
}

// Takes the next len bytes of the message as a new terminated string that the caller must free.
// The texts lie end to end in field order without terminators, so the cursor and the remaining
// size advance together, and only on success. An empty text is refused, as is one longer than what
// remains.
extern "C" char *audit_unpack_string(void **bufp, size_t *remain, size_t len)
{
	if (!*bufp || len == 0 || len > *remain)
		return static_cast<char *>(ERR_PTR(-EINVAL));
	if (len > PATH_MAX)
		return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
	auto *str = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (unlikely(!str))
		return static_cast<char *>(ERR_PTR(-ENOMEM));
	memcpy(str, *bufp, len);
	str[len] = 0;
	*bufp = static_cast<char *>(*bufp) + len;
	*remain -= len;
	return str;
}

/* Whether a field may stand on a rule of this list with this operator and
 * value. */
static int audit_field_valid(const struct audit_entry *entry, const struct audit_field *f)
{
	// Two passes follow: the first settles which operators a type allows, the second which values
	// and lists. A type absent from the first is refused there, so the second needs no default.
	u32 listnr = entry->rule.listnr;

	if (listnr == AUDIT_FILTER_FS && f->type != AUDIT_FSTYPE && f->type != AUDIT_FILTERKEY)
		return -EINVAL;

	/* Operators by field type. */
	switch (f->type) {
	case AUDIT_ARG0:
	case AUDIT_ARG1:
	case AUDIT_ARG2:
	case AUDIT_ARG3:
	case AUDIT_PERS:
	case AUDIT_DEVMINOR:
		// These types take any known operator, including the two bit tests.
		break;
	case AUDIT_UID: case AUDIT_EUID: case AUDIT_SUID: case AUDIT_FSUID:
	case AUDIT_LOGINUID: case AUDIT_OBJ_UID:
	case AUDIT_GID: case AUDIT_EGID: case AUDIT_SGID: case AUDIT_FSGID: case AUDIT_OBJ_GID:
	case AUDIT_PID: case AUDIT_MSGTYPE: case AUDIT_PPID: case AUDIT_DEVMAJOR: case AUDIT_EXIT:
	case AUDIT_SUCCESS: case AUDIT_SESSIONID: case AUDIT_SUBJ_SEN:
	case AUDIT_SUBJ_CLR: case AUDIT_OBJ_LEV_LOW: case AUDIT_OBJ_LEV_HIGH: case AUDIT_SADDR_FAM:
		// Ordered comparison makes sense for these, bit tests do not.
		if (f->op == Audit_bitmask || f->op == Audit_bittest)
			return -EINVAL;
		break;
	case AUDIT_SUBJ_USER: case AUDIT_SUBJ_ROLE: case AUDIT_SUBJ_TYPE: case AUDIT_OBJ_USER:
	case AUDIT_OBJ_ROLE: case AUDIT_OBJ_TYPE: case AUDIT_WATCH: case AUDIT_DIR: case AUDIT_FILTERKEY:
	case AUDIT_LOGINUID_SET: case AUDIT_ARCH: case AUDIT_FSTYPE: case AUDIT_PERM: case AUDIT_FILETYPE:
	case AUDIT_FIELD_COMPARE: case AUDIT_EXE: case AUDIT_INODE:
		// Texts, sets and flags can only be equal or different.
		if (f->op != Audit_not_equal && f->op != Audit_equal)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}

	/* Values and lists by field type. */
	switch (f->type) {
	case AUDIT_MSGTYPE:
		if (listnr != AUDIT_FILTER_EXCLUDE && listnr != AUDIT_FILTER_USER)
			return -EINVAL;
		break;
	case AUDIT_LOGINUID_SET:
		if (f->val > 1)
			return -EINVAL;
		break;
	case AUDIT_PERM:
		// Passing here doesn't depend on the filesystem list test alone: that list already refuses
		// every type but the filesystem type and the key at the top.
		if (f->val > 15 || listnr == AUDIT_FILTER_FS || listnr == AUDIT_FILTER_URING_EXIT)
			return -EINVAL;
		break;
	case AUDIT_FILETYPE:
		// Only file type bits may be set; a value with permission bits, such as 0100644, is
		// refused.
		if (f->val & ~S_IFMT)
			return -EINVAL;
		break;
	case AUDIT_FIELD_COMPARE:
		if (f->val > 25)
			return -EINVAL;
		break;
	case AUDIT_SADDR_FAM:
		if (f->val >= 46)
			return -EINVAL;
		break;
	case AUDIT_FSTYPE:
		// Together with the first test of the function, this ties the type to the filesystem list
		// in both directions.
		if (listnr != AUDIT_FILTER_FS)
			return -EINVAL;
		break;
	}
	return 0;
}

/* Compiles a label field for the loaded policy. A text the modules refuse
 * keeps the field, uncompiled and matching nothing, so that a later
 * policy may make it valid; any other error refuses the rule. */
static int audit_compile_label(struct audit_field *f)
{
	// The compiled form goes into the field even before the rule is linked, and audit_free_entry
	// releases it with the text.
	int err = security_audit_rule_init(f->type, f->op, f->hvk_str, &f->hvk_rule, GFP_KERNEL);
	if (err == -EINVAL) {
		pr_warn("audit rule for HVK '%s' is invalid\n", f->hvk_str);
		return 0;
	}
	return err;
}

// Builds an unlinked entry from a wire message, or returns an error pointer with all it had taken
// released. The caller must have made sure that datasz covers the fixed header, since the
// subtraction below is unsigned. Nothing is visible to evaluation yet, so no lock is needed for
// the entry itself.
extern "C" struct audit_entry *audit_data_to_entry(struct audit_rule_data *data, size_t datasz)
{
	int err = -EINVAL;
	void *bufp = data->buf;
	size_t remain = datasz - sizeof(struct audit_rule_data);
	// The flags word carries the list number and the prepend bit together; they are split here and
	// joined again by audit_krule_to_data.
	u32 listnr = data->flags & ~AUDIT_FILTER_PREPEND;

	switch (listnr) {
	case AUDIT_FILTER_USER:
	case AUDIT_FILTER_TASK:
	case AUDIT_FILTER_EXIT:
	case AUDIT_FILTER_EXCLUDE:
	case AUDIT_FILTER_FS:
	case AUDIT_FILTER_URING_EXIT:
		break;
	case AUDIT_FILTER_ENTRY:
		pr_err("AUDIT_FILTER_ENTRY is deprecated\n");
		return static_cast<struct audit_entry *>(ERR_PTR(-EINVAL));
	default:
		return static_cast<struct audit_entry *>(ERR_PTR(-EINVAL));
	}
	if (data->action == AUDIT_POSSIBLE) {
		pr_err("AUDIT_POSSIBLE is deprecated\n");
		return static_cast<struct audit_entry *>(ERR_PTR(-EINVAL));
	}
	if (data->action != AUDIT_NEVER && data->action != AUDIT_ALWAYS)
		return static_cast<struct audit_entry *>(ERR_PTR(-EINVAL));
	// Checked before the count sizes the allocation and bounds the reads of the message's fixed
	// arrays.
	if (data->field_count > AUDIT_MAX_FIELDS)
		return static_cast<struct audit_entry *>(ERR_PTR(-EINVAL));

	struct audit_entry *entry = static_cast<struct audit_entry *>(kzalloc(sizeof(struct audit_entry), GFP_KERNEL));
	if (!entry)
		return static_cast<struct audit_entry *>(ERR_PTR(-ENOMEM));
	if (data->field_count) {
		entry->rule.fields =
			static_cast<struct audit_field *>(kcalloc(data->field_count, sizeof(struct audit_field), GFP_KERNEL));
		if (!entry->rule.fields) {
			kfree(entry);
			return static_cast<struct audit_entry *>(ERR_PTR(-ENOMEM));
		}
	}
	struct audit_krule *krule = &entry->rule;
	krule->flags = data->flags & AUDIT_FILTER_PREPEND;
	krule->listnr = listnr;
	krule->action = data->action;
	krule->field_count = data->field_count;
	memcpy(krule->mask, data->mask, sizeof(krule->mask));

	/* A class bit stands for every call of the class. */
	for (int i = 0; i < AUDIT_SYSCALL_CLASSES; i++) {
		// Class bits count down from the top of the mask: class 0 is the very last bit, class 1
		// the one before it. The bit is cleared even when the class is unregistered, so it can't
		// be taken for a call number.
		int bit = AUDIT_BITMASK_SIZE * 32 - i - 1;
		u32 *p = &krule->mask[AUDIT_WORD(bit)];
		if (!(*p & AUDIT_BIT(bit)))
			continue;
		*p &= ~AUDIT_BIT(bit);
		if (classes[i])
			for (int j = 0; j < AUDIT_BITMASK_SIZE; j++)
				krule->mask[j] |= classes[i][j];
	}

	for (u32 i = 0; i < data->field_count; i++) {
		struct audit_field *f = &krule->fields[i];
		char *str;
		u32 len;

		err = -EINVAL;
		f->op = audit_to_op(data->fieldflags[i]);
		if (f->op == Audit_bad)
			goto exit_free;
		f->type = data->fields[i];
		f->val = data->values[i];
		// For a text field the wire value is the length of its text in the buffer. The label case
		// reads len, not f->val, once the label members have been set.
		len = f->val;
		/* A label field owns its text and compiled form from here. */
		if (audit_label_field(f->type)) {
			f->hvk_str = nullptr;
			f->hvk_rule = nullptr;
		}

		/* The old way of asking whether the login uid is set. */
		if (f->type == AUDIT_LOGINUID && f->val == AUDIT_UID_UNSET) {
			// A test against the unset id becomes a test of the set flag against 0, with the
			// operator kept: "equal to unset" turns into "set equals 0". The legacy flag lets a
			// listing give back the form that was sent.
			f->type = AUDIT_LOGINUID_SET;
			f->val = 0;
			krule->pflags |= AUDIT_LOGINUID_LEGACY;
		}
		err = audit_field_valid(entry, f);
		if (err)
			goto exit_free;

		err = -EINVAL;
		switch (f->type) {
		case AUDIT_LOGINUID: case AUDIT_UID: case AUDIT_EUID: case AUDIT_SUID: case AUDIT_FSUID:
		case AUDIT_OBJ_UID:
			// The number is read in the sender's user namespace. An id without a mapping there
			// gives an invalid uid and the rule is refused.
			f->uid = make_kuid(current_user_ns(), f->val);
			if (!uid_valid(f->uid))
				goto exit_free;
			break;
		case AUDIT_GID: case AUDIT_EGID: case AUDIT_SGID: case AUDIT_FSGID: case AUDIT_OBJ_GID:
			f->gid = make_kgid(current_user_ns(), f->val);
			if (!gid_valid(f->gid))
				goto exit_free;
			break;
		case AUDIT_ARCH:
			krule->arch_f = f;
			break;
		case AUDIT_FILTERKEY:
			// A rule has a single filterkey pointer, so a second key would leak the first.
			if (krule->filterkey || f->val > AUDIT_MAX_KEY_LEN)
				goto exit_free;
			str = audit_unpack_string(&bufp, &remain, f->val);
			if (IS_ERR(str)) {
				err = (int)PTR_ERR(str);
				goto exit_free;
			}
			krule->buflen += f->val;
			krule->filterkey = str;
			break;
		case AUDIT_INODE:
			// A rule may be tied to one inode, one watch or one tree, not to a mix, because each
			// decides where the rule is linked.
			if ((listnr != AUDIT_FILTER_EXIT && listnr != AUDIT_FILTER_URING_EXIT) || krule->inode_f ||
			    krule->watch || krule->tree)
				goto exit_free;
			krule->inode_f = f;
			break;
		case AUDIT_WATCH:
			str = audit_unpack_string(&bufp, &remain, f->val);
			if (IS_ERR(str)) {
				err = (int)PTR_ERR(str);
				goto exit_free;
			}
			// On success the watch owns str and frees it with itself; on error it is still ours.
			// The entry then holds the watch's only reference.
			err = audit_to_watch(krule, str, (int)f->val, f->op);
			if (err) {
				kfree(str);
				goto exit_free;
			}
			krule->buflen += f->val;
			break;
		case AUDIT_EXE: {
			if (krule->exe || f->val > PATH_MAX)
				goto exit_free;
			str = audit_unpack_string(&bufp, &remain, f->val);
			if (IS_ERR(str)) {
				err = (int)PTR_ERR(str);
				goto exit_free;
			}
			// The string is freed here only on failure; otherwise it stays with the mark.
			struct audit_fsnotify_mark *m = audit_alloc_mark(krule, str, (int)f->val, nullptr);
			if (IS_ERR(m)) {
				kfree(str);
				err = (int)PTR_ERR(m);
				goto exit_free;
			}
			krule->exe = m;
			krule->buflen += f->val;
			break;
		}
		case AUDIT_DIR:
			str = audit_unpack_string(&bufp, &remain, f->val);
			if (IS_ERR(str)) {
				err = (int)PTR_ERR(str);
				goto exit_free;
			}
			err = audit_make_tree(krule, str, f->op);
			// Freed on both outcomes, unlike the watch and exe texts.
			kfree(str);
			if (err)
				goto exit_free;
			krule->buflen += f->val;
			break;
		default:
			if (audit_label_field(f->type)) {
				str = audit_unpack_string(&bufp, &remain, len);
				if (IS_ERR(str)) {
					err = (int)PTR_ERR(str);
					goto exit_free;
				}
				krule->buflen += len;
				// Stored before compiling, so a compile error finds the text in the field and
				// audit_free_entry frees it.
				f->hvk_str = str;
				err = audit_compile_label(f);
				if (err)
					goto exit_free;
			}
			break;
		}
	}
	/* Only an equal inode field puts the rule under its inode. */
	if (krule->inode_f && krule->inode_f->op == Audit_not_equal)
		krule->inode_f = nullptr;
	return entry;

exit_free:
	// audit_free_entry leaves trees alone, so the reference from audit_make_tree is dropped first.
	if (krule->tree)
		audit_put_tree(krule->tree);
	audit_free_entry(entry);
	return static_cast<struct audit_entry *>(ERR_PTR(err));
}

/* 0 when the two rules are the same rule. */
static int audit_compare_rule(const struct audit_krule *a, const struct audit_krule *b)
{
	// Priority and derived pointers are left out, as they don't belong to what the sender asked
	// for. Fields are compared position by position, so the same fields in another order make a
	// different rule.
	if (a->flags != b->flags || a->pflags != b->pflags || a->listnr != b->listnr || a->action != b->action ||
	    a->field_count != b->field_count)
		return 1;
	for (u32 i = 0; i < a->field_count; i++) {
		const struct audit_field *fa = &a->fields[i], *fb = &b->fields[i];
		if (fa->type != fb->type || fa->op != fb->op)
			return 1;
		// The value of a text field is just its length, so the texts themselves are compared.
		// Equal types at this position mean both rules have the matching pointer set.
		if (fa->type == AUDIT_FILTERKEY) {
			if (strcmp(a->filterkey, b->filterkey))
				return 1;
		} else if (fa->type == AUDIT_WATCH) {
			if (strcmp(audit_watch_path(a->watch), audit_watch_path(b->watch)))
				return 1;
		} else if (fa->type == AUDIT_EXE) {
			if (strcmp(audit_mark_path(a->exe), audit_mark_path(b->exe)))
				return 1;
		} else if (fa->type == AUDIT_DIR) {
			if (strcmp(audit_tree_path(a->tree), audit_tree_path(b->tree)))
				return 1;
		} else if (audit_label_field(fa->type)) {
			if (strcmp(fa->hvk_str, fb->hvk_str))
				return 1;
		} else if (fa->val != fb->val) {
			return 1;
		}
	}
	// Both masks have their class bits expanded, so a class bit and the same calls listed one by
	// one compare equal.
	return memcmp(a->mask, b->mask, sizeof(a->mask)) != 0;
}

/* The evaluation list a rule lives on: its inode's bucket for a rule on
 * one inode, else its list's. */
static struct list_head *audit_rule_list(const struct audit_krule *rule)
{
	// A not-equal inode field has had inode_f cleared by the parser, so such a rule stays on its
	// plain list, where it can be tried against other inodes.
	if (rule->inode_f)
		return &audit_inode_hash[audit_hash_ino(rule->inode_f->val)];
	return &audit_filter_list[rule->listnr];
}

// Finds the linked rule equal to an unlinked template; audit_filter_mutex must be held. The
// template's own inode is no help for a watch, since its path has not been resolved.
static struct audit_entry *audit_find_rule(struct audit_entry *entry)
{
	struct audit_entry *e;

	/* A watch's inode changes under it: every bucket may hold it. */
	if (entry->rule.watch) {
		for (int h = 0; h < AUDIT_INODE_BUCKETS; h++)
			list_for_each_entry(e, &audit_inode_hash[h], list)
				if (!audit_compare_rule(&entry->rule, &e->rule))
					return e;
		return nullptr;
	}
	list_for_each_entry(e, audit_rule_list(&entry->rule), list)
		if (!audit_compare_rule(&entry->rule, &e->rule))
			return e;
	return nullptr;
}

// Links the entry and on success gives it up to the lists. On failure the caller still owns the
// entry and frees it, but must not drop the tree reference.
static int audit_add_rule(struct audit_entry *entry)
{
	u32 listnr = entry->rule.listnr;

	struct list_head *list = nullptr;

	mutex_lock(&audit_filter_mutex);
	if (audit_find_rule(entry)) {
		mutex_unlock(&audit_filter_mutex);
		if (entry->rule.tree) {
			audit_put_tree(entry->rule.tree);
			// Cleared so that the failure path can't reach a tree whose reference is gone.
			entry->rule.tree = nullptr;
		}
		return -EEXIST;
	}
	if (entry->rule.tree) {
		/* Tags the directory and the mounts below it; the mutex is
		 * let go meanwhile. The tree code owns the reference now. */
		int err = audit_add_tree_rule(&entry->rule);
		// The rule is on no list yet, so there is nothing to unlink on this return.
		if (err) {
			mutex_unlock(&audit_filter_mutex);
			return err;
		}
	}
	if (entry->rule.watch) {
		/* Resolves the path; the mutex is let go meanwhile. */
		int err = audit_add_watch(&entry->rule, &list);
		if (err) {
			mutex_unlock(&audit_filter_mutex);
			return err;
		}
	} else {
		// A watch rule gets its bucket from audit_add_watch instead, because the inode number is
		// known only after the path lookup.
		list = audit_rule_list(&entry->rule);
	}
	// The highest value stands for lists other than the two exit lists; the exit lists take one
	// from the counters.
	entry->rule.prio = ~0ULL;
	if (listnr == AUDIT_FILTER_EXIT || listnr == AUDIT_FILTER_URING_EXIT) {
		if (entry->rule.flags & AUDIT_FILTER_PREPEND)
			entry->rule.prio = ++prio_high;
		else
			entry->rule.prio = --prio_low;
	}
	if (entry->rule.flags & AUDIT_FILTER_PREPEND) {
		// Both lists are changed at the same end, which keeps the listing in evaluation order.
		list_add(&entry->rule.list, &audit_rules_list[listnr]);
		list_add_rcu(&entry->list, list);
		// The bit only asks for a position at insertion. Once used it is dropped, so a listing
		// doesn't show it.
		entry->rule.flags &= ~AUDIT_FILTER_PREPEND;
	} else {
		list_add_tail(&entry->rule.list, &audit_rules_list[listnr]);
		list_add_tail_rcu(&entry->list, list);
	}
	if (listnr != AUDIT_FILTER_USER && listnr != AUDIT_FILTER_EXCLUDE && listnr != AUDIT_FILTER_FS)
		audit_n_rules++;
	if (audit_match_signal(entry))
		audit_signals++;
	// Must follow the insertion, because the recount reads audit_rules_list and not the entry.
	audit_count_exit_calls();
	mutex_unlock(&audit_filter_mutex);
	return 0;
}

// The entry passed in is only a template and stays the caller's; the equal linked rule is the one
// removed and freed.
extern "C" int audit_del_rule(struct audit_entry *entry)
{
	mutex_lock(&audit_filter_mutex);
	struct audit_entry *e = audit_find_rule(entry);
	if (!e) {
		mutex_unlock(&audit_filter_mutex);
		return -ENOENT;
	}
	// Must precede the freeing of the entry: it takes the rule off the watch's list and, if that
	// was the last rule there, takes down the watch and perhaps the directory's mark.
	if (e->rule.watch)
		audit_remove_watch_rule(&e->rule);
	if (e->rule.tree)
		audit_remove_tree_rule(&e->rule);
	/* The mark goes now: the grace period's end may not sleep. */
	if (e->rule.exe) {
		audit_remove_mark_rule(&e->rule);
		e->rule.exe = nullptr;
	}
	list_del_rcu(&e->list);
	list_del(&e->rule.list);
	// Called after the rule has left audit_rules_list, or the recount would still include its
	// calls.
	audit_rule_unlinked(&e->rule);
	mutex_unlock(&audit_filter_mutex);
	call_rcu(&e->rcu, audit_free_rule_rcu);
	return 0;
}

// Undoes the accounting of audit_add_rule for a rule being retired. The caller holds
// audit_filter_mutex and has already removed rule.list; the entry's memory must still be valid,
// since its mask and arch field are read.
extern "C" void audit_rule_unlinked(struct audit_krule *rule)
{
	struct audit_entry *e = container_of(rule, struct audit_entry, rule);

	if (rule->listnr != AUDIT_FILTER_USER && rule->listnr != AUDIT_FILTER_EXCLUDE &&
	    rule->listnr != AUDIT_FILTER_FS)
		audit_n_rules--;
	if (audit_match_signal(e))
		audit_signals--;
	audit_count_exit_calls();
}

// Makes an unlinked copy to take the place of a linked rule, for a watch whose inode changed or
// for a new policy. The old rule is left untouched, as readers may be using it. Priority and
// counters carry over unchanged, so a swap needs no recount.
extern "C" struct audit_entry *audit_dupe_rule(struct audit_krule *old, struct audit_watch_ctx *wctx)
{
	auto *entry = static_cast<struct audit_entry *>(kzalloc(sizeof(struct audit_entry), GFP_KERNEL));
	if (unlikely(!entry))
		return static_cast<struct audit_entry *>(ERR_PTR(-ENOMEM));
	struct audit_krule *n = &entry->rule;
	if (old->field_count) {
		n->fields = static_cast<struct audit_field *>(
			kmemdup(old->fields, sizeof(struct audit_field) * old->field_count, GFP_KERNEL));
		if (!n->fields) {
			kfree(entry);
			return static_cast<struct audit_entry *>(ERR_PTR(-ENOMEM));
		}
		/* The old rule keeps its texts and compiled forms. */
		for (u32 i = 0; i < old->field_count; i++)
			if (audit_label_field(n->fields[i].type)) {
				// The bytewise copy shares these pointers with the old rule. Clearing them before
				// the first step that can fail keeps audit_free_entry from freeing the old rule's
				// strings.
				n->fields[i].hvk_str = nullptr;
				n->fields[i].hvk_rule = nullptr;
			}
	}
	n->pflags = old->pflags;
	n->flags = old->flags;
	n->listnr = old->listnr;
	n->action = old->action;
	memcpy(n->mask, old->mask, sizeof(n->mask));
	n->prio = old->prio;
	n->buflen = old->buflen;
	n->field_count = old->field_count;
	/* The copy's own fields stand where the old ones stood. */
	if (old->arch_f)
		n->arch_f = n->fields + (old->arch_f - old->fields);
	if (old->inode_f)
		n->inode_f = n->fields + (old->inode_f - old->fields);
	if (old->filterkey) {
		n->filterkey = kstrdup(old->filterkey, GFP_KERNEL);
		if (!n->filterkey) {
			audit_free_entry(entry);
			return static_cast<struct audit_entry *>(ERR_PTR(-ENOMEM));
		}
	}
	/* Label fields compile again, for the policy loaded now. */
	for (u32 i = 0; i < old->field_count; i++) {
		struct audit_field *f = &n->fields[i];
		if (!audit_label_field(f->type))
			continue;
		f->hvk_str = kstrdup(old->fields[i].hvk_str, GFP_KERNEL);
		int err = f->hvk_str ? audit_compile_label(f) : -ENOMEM;
		if (err) {
			audit_free_entry(entry);
			return static_cast<struct audit_entry *>(ERR_PTR(err));
		}
	}
	/* The caller gives the copy its watch; it holds the old one's
	 * reference meanwhile. */
	if (old->watch) {
		// The copy needs a reference of its own, since both entries drop one when they are freed.
		audit_get_watch(old->watch);
		n->watch = old->watch;
	}
	/* Without a reference: tree matching never follows a copy's. */
	n->tree = old->tree;
	if (old->exe) {
		int err = audit_dupe_exe(n, old, wctx);
		if (err) {
			audit_free_entry(entry);
			return static_cast<struct audit_entry *>(ERR_PTR(err));
		}
	}
	return entry;
}

/* A rule the modules know, copied with its label fields compiled for the
 * policy loaded now and put in the old one's place on every list. A rule
 * that cannot be copied is removed, as a deletion removes it, for it
 * would keep matching by an older policy. audit_filter_mutex held. */
static int audit_update_hvk_rule(struct audit_krule *r)
{
	struct audit_entry *entry = container_of(r, struct audit_entry, rule);
	struct audit_entry *nentry = audit_dupe_rule(r, nullptr);
	int err = 0;

	if (IS_ERR(nentry)) {
		audit_panic("error updating HVK filters");
		err = (int)PTR_ERR(nentry);
		// The watch and tree code unlink the rule from their own lists first; only then do the
		// evaluation and listing links go, and the accounting comes last.
		if (r->watch)
			audit_remove_watch_rule(r);
		if (r->tree)
			audit_remove_tree_rule(r);
		list_del_rcu(&entry->list);
		list_del(&r->list);
		audit_rule_unlinked(r);
	} else {
		// The watch's rule list must point at the copy before the old entry is freed. The watch
		// itself is unchanged, and the copy already has a reference from audit_dupe_rule.
		if (r->watch)
			list_replace_init(&r->rlist, &nentry->rule.rlist);
		else if (r->tree)
			audit_tree_replace_rule(r, &nentry->rule);
		// A concurrent reader meets either the old entry or the new one at this position, not a
		// gap. Counts and call bits stay as they are because the mask, arch and list are the same.
		list_replace_rcu(&entry->list, &nentry->list);
		list_replace(&r->list, &nentry->rule.list);
	}
	/* The mark goes now, once the copy has its own: the grace period's
	 * end may not sleep. */
	if (r->exe) {
		audit_remove_mark(r->exe);
		r->exe = nullptr;
	}
	call_rcu(&entry->rcu, audit_free_rule_rcu);
	return err;
}

// Goes through all rules even after a failure and returns the first error, so one rule that can't
// be copied doesn't leave the others on the old policy.
extern "C" int audit_update_hvk_rules(void)
{
	struct audit_krule *r, *next;
	int err = 0;

	mutex_lock(&audit_filter_mutex);
	// The safe walk is needed because r is replaced or unlinked inside the loop; next is read
	// beforehand.
	for (int i = 0; i < AUDIT_NR_FILTERS; i++)
		list_for_each_entry_safe(r, next, &audit_rules_list[i], list) {
			if (!security_audit_rule_known(r))
				continue;
			int res = audit_update_hvk_rule(r);
			if (!err)
				err = res;
		}
	mutex_unlock(&audit_filter_mutex);
	return err;
}

static void audit_log_rule_change(const char *action, const struct audit_krule *rule, int res)
{
	if (!audit_enabled)
		return;
	struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_KERNEL, AUDIT_CONFIG_CHANGE);
	if (!ab)
		return;
	audit_log_session_info(ab);
	audit_log_task_context(ab);
	audit_log_format(ab, " op=%s", action);
	audit_log_key(ab, rule->filterkey);
	audit_log_format(ab, " list=%d res=%d", rule->listnr, res);
	audit_log_end(ab);
}

// Entry point for one add or delete message. Both need the message parsed in full: for a delete,
// the parsed entry is what the linked rules are compared with.
extern "C" int audit_rule_change(int type, int seq, void *data, size_t datasz)
{
	int err;

	struct audit_entry *entry = audit_data_to_entry(static_cast<struct audit_rule_data *>(data), datasz);
	if (IS_ERR(entry))
		return (int)PTR_ERR(entry);
	switch (type) {
	case AUDIT_ADD_RULE:
		err = audit_add_rule(entry);
		audit_log_rule_change("add_rule", &entry->rule, !err);
		// audit_add_rule keeps the entry only on success.
		if (err)
			audit_free_entry(entry);
		return err;
	case AUDIT_DEL_RULE:
		err = audit_del_rule(entry);
		audit_log_rule_change("remove_rule", &entry->rule, !err);
		// The template took its own tree reference while being parsed, apart from the linked
		// rule's, and audit_free_entry doesn't drop it.
		if (entry->rule.tree)
			audit_put_tree(entry->rule.tree);
		audit_free_entry(entry);
		return err;
	default:
		WARN_ON(1);
		audit_free_entry(entry);
		return -EINVAL;
	}
}

/* The wire form of a rule, for listing. */
static struct audit_rule_data *audit_krule_to_data(const struct audit_krule *krule)
{
	// buflen is the sum of the text lengths taken in at parse time. The texts are written back
	// without terminators, so no extra room is counted.
	size_t size = sizeof(struct audit_rule_data) + krule->buflen;
	auto *data = static_cast<struct audit_rule_data *>(kzalloc(size, GFP_KERNEL));
	if (unlikely(!data))
		return nullptr;
	char *bufp = data->buf;

	data->flags = krule->flags | krule->listnr;
	data->action = krule->action;
	data->field_count = krule->field_count;
	for (u32 i = 0; i < data->field_count; i++) {
		const struct audit_field *f = &krule->fields[i];

		data->fields[i] = f->type;
		// audit_ops turns the internal operator back into its wire code. This relies on the parser
		// having refused Audit_bad.
		data->fieldflags[i] = audit_ops[f->op];
		switch (f->type) {
		case AUDIT_FILTERKEY:
		case AUDIT_WATCH:
		case AUDIT_DIR:
		case AUDIT_EXE: {
			const char *text = f->type == AUDIT_WATCH ? audit_watch_path(krule->watch)
					   : f->type == AUDIT_DIR ? audit_tree_path(krule->tree)
					   : f->type == AUDIT_EXE ? audit_mark_path(krule->exe)
								  : krule->filterkey;
			size_t n = strlen(text);
			memcpy(bufp, text, n);
			bufp += n;
			data->buflen += (u32)n;
			// As on the way in, the value slot of a text field carries its length; the reader
			// finds each text by adding up the lengths before it.
			data->values[i] = (u32)n;
			break;
		}
		case AUDIT_SUBJ_USER: case AUDIT_SUBJ_ROLE: case AUDIT_SUBJ_TYPE: case AUDIT_SUBJ_SEN:
		case AUDIT_SUBJ_CLR: case AUDIT_OBJ_USER: case AUDIT_OBJ_ROLE: case AUDIT_OBJ_TYPE:
		case AUDIT_OBJ_LEV_LOW: case AUDIT_OBJ_LEV_HIGH: {
			size_t n = strlen(f->hvk_str);
			memcpy(bufp, f->hvk_str, n);
			bufp += n;
			data->buflen += (u32)n;
			data->values[i] = (u32)n;
			break;
		}
		case AUDIT_LOGINUID_SET:
			// Gives back the form that was sent: a set flag tested against 0 becomes the login uid
			// compared with the unset id.
			if ((krule->pflags & AUDIT_LOGINUID_LEGACY) && !f->val) {
				data->fields[i] = AUDIT_LOGINUID;
				data->values[i] = AUDIT_UID_UNSET;
				break;
			}
			data->values[i] = f->val;
			break;
		case AUDIT_LOGINUID: case AUDIT_UID: case AUDIT_EUID: case AUDIT_SUID: case AUDIT_FSUID:
		case AUDIT_OBJ_UID:
			// Ids are listed in the initial namespace, so a rule sent from another one may come
			// back with different numbers.
			data->values[i] = from_kuid(&init_user_ns, f->uid);
			break;
		case AUDIT_GID: case AUDIT_EGID: case AUDIT_SGID: case AUDIT_FSGID: case AUDIT_OBJ_GID:
			data->values[i] = from_kgid(&init_user_ns, f->gid);
			break;
		default:
			data->values[i] = f->val;
		}
	}
	// The mask is the expanded one: a class appears as its separate calls and not as the class bit
	// that was sent.
	memcpy(data->mask, krule->mask, sizeof(data->mask));
	return data;
}

/* Where a listing goes, and the messages on their way. */
struct audit_netlink_list {
	u32 portid;
	// A counted reference, dropped by the thread after sending, or by audit_list_rules_send when
	// no thread starts.
	struct net *net;
	struct sk_buff_head q;
};

// Sends the queued replies and frees dest, which belongs to this thread once it runs.
static int audit_send_list_thread(void *arg)
{
	auto *dest = static_cast<struct audit_netlink_list *>(arg);
	struct sk_buff *skb;
	struct sock *sk = nullptr;

	/* The listing follows the acknowledgement of its request. */
	audit_ctl_lock();
	audit_ctl_unlock();
	rcu_read_lock();
	sk = audit_net_sock(dest->net);
	rcu_read_unlock();
	// The queue needs no lock: the function that filled it no longer touches it after the thread
	// has started. netlink_unicast consumes each buffer, so none is freed here.
	while ((skb = __skb_dequeue(&dest->q)))
		netlink_unicast(sk, skb, dest->portid, 0);
	put_net(dest->net);
	kfree(dest);
	return 0;
}

// Copies the rules into messages under the mutex and leaves the sending to a thread, so a slow
// receiver doesn't hold up rule changes. The listing is a snapshot; later changes don't show in
// it.
extern "C" int audit_list_rules_send(struct sk_buff *request_skb, int seq)
{
	struct audit_netlink_list *dest = static_cast<struct audit_netlink_list *>(kmalloc(sizeof(struct audit_netlink_list), GFP_KERNEL));
	if (!dest)
		return -ENOMEM;
	dest->net = get_net(sock_net(NETLINK_CB(request_skb).sk));
	dest->portid = NETLINK_CB(request_skb).portid;
	skb_queue_head_init(&dest->q);

	mutex_lock(&audit_filter_mutex);
	for (int i = 0; i < AUDIT_NR_FILTERS; i++) {
		struct audit_krule *r;

		list_for_each_entry(r, &audit_rules_list[i], list) {
			struct audit_rule_data *data = audit_krule_to_data(r);
			if (unlikely(!data))
				break;
			struct sk_buff *skb = audit_make_reply(seq, AUDIT_LIST_RULES, 0, 1, data,
							       (int)(sizeof(*data) + data->buflen));
			if (skb)
				skb_queue_tail(&dest->q, skb);
			kfree(data);
		}
	}
	// The closing message carries no rule and is marked done. With no rules at all it is the only
	// one.
	struct sk_buff *done = audit_make_reply(seq, AUDIT_LIST_RULES, 1, 1, nullptr, 0);
	if (done)
		skb_queue_tail(&dest->q, done);
	mutex_unlock(&audit_filter_mutex);

	struct task_struct *tsk = kthread_run(audit_send_list_thread, dest, "audit_send_list");
	if (IS_ERR(tsk)) {
		// The thread never ran, so the queue, the namespace reference and dest are still ours to
		// release.
		skb_queue_purge(&dest->q);
		put_net(dest->net);
		kfree(dest);
		return (int)PTR_ERR(tsk);
	}
	return 0;
}

/* The current task's security id is fetched once per rule, at its first
 * compiled subject label. */
extern "C" int audit_match_subj_label(const struct audit_field *f, u32 *sid, bool *have_sid)
{
	// The caller keeps sid and have_sid together and starts each rule with have_sid false, so a
	// rule without compiled subject labels makes no lookup.
	if (!*have_sid) {
		security_current_getsecid_subj(sid);
		*have_sid = true;
	}
	return security_audit_rule_match(*sid, f->type, f->op, f->hvk_rule);
}

// Decides whether a message is recorded: 1 keeps it, 0 drops it. The first matching rule settles
// it and an unmatched message is kept. On the exclude list a match drops the message whatever the
// action says.
extern "C" int audit_filter(int msgtype, unsigned int listtype)
{
	struct audit_entry *e;
	int ret = 1;

	rcu_read_lock();
	list_for_each_entry_rcu(e, &audit_filter_list[listtype], list) {
		// Starts at 0, so a rule without fields matches nothing.
		int result = 0;
		u32 sid = 0;
		bool have_sid = false;

		for (u32 i = 0; i < e->rule.field_count; i++) {
			const struct audit_field *f = &e->rule.fields[i];

			switch (f->type) {
			case AUDIT_PID:
				result = audit_comparator((u32)task_tgid_nr(current), f->op, f->val);
				break;
			case AUDIT_UID:
				result = audit_uid_comparator(current_uid(), f->op, f->uid);
				break;
			case AUDIT_GID:
				result = audit_gid_comparator(current_gid(), f->op, f->gid);
				break;
			case AUDIT_LOGINUID:
				result = audit_uid_comparator(audit_get_loginuid(current), f->op, f->uid);
				break;
			case AUDIT_LOGINUID_SET:
				result = audit_comparator(uid_valid(audit_get_loginuid(current)) ? 1 : 0, f->op, f->val);
				break;
			case AUDIT_MSGTYPE:
				result = audit_comparator((u32)msgtype, f->op, f->val);
				break;
			case AUDIT_SUBJ_USER: case AUDIT_SUBJ_ROLE: case AUDIT_SUBJ_TYPE: case AUDIT_SUBJ_SEN:
			case AUDIT_SUBJ_CLR:
				/* An uncompiled label leaves the result as it was. */
				if (f->hvk_rule)
					result = audit_match_subj_label(f, &sid, &have_sid);
				break;
			case AUDIT_EXE:
				result = audit_exe_compare(current, e->rule.exe);
				// audit_exe_compare isn't told the operator, so a not-equal test is applied to its
				// answer.
				if (f->op == Audit_not_equal)
					result = !result;
				break;
			default:
				// A field type not handled above ends the whole walk, not just this rule, and the
				// message is kept.
				goto unlock_and_return;
			}
			// A negative result is an error and not a mismatch: evaluation stops and the message
			// is kept.
			if (result < 0)
				goto unlock_and_return;
			// All fields must hold, so the first that fails ends this rule and the walk moves on
			// to the next.
			if (!result)
				break;
		}
		if (result > 0) {
			if (e->rule.action == AUDIT_NEVER || listtype == AUDIT_FILTER_EXCLUDE)
				ret = 0;
			break;
		}
	}
unlock_and_return:
	rcu_read_unlock();
	return ret;
}

// Length of the directory part including its slash, which is also where the last component starts.
// "/etc/passwd" gives 5, "/etc/" gives 1, "passwd" gives 0 and "/" gives 1.
extern "C" int parent_len(const char *path)
{
	int plen = (int)strlen(path);

	if (plen == 0)
		return plen;
	/* Trailing slashes belong to the last component. */
	const char *p = path + plen - 1;
	while (*p == '/' && p > path)
		p--;
	while (*p != '/' && p > path)
		p--;
	/* No slash but trailing ones: no directory part. */
	if (*p == '/')
		p++;
	return (int)(p - path);
}

// Returns 0 when the last component of path is dname, like strcmp. For "/etc/passwd" and "passwd",
// 11 - 5 equals the name's length 6 and the bytes are then compared.
extern "C" int audit_compare_dname_path(const struct qstr *dname, const char *path, int parentlen)
{
	int pathlen = (int)strlen(path);
	int dlen = (int)dname->len;

	if (pathlen < dlen)
		return 1;
	if (parentlen == -1)
		parentlen = parent_len(path);
	// An exact length is required, so "passwd" doesn't match "/etc/passwd-" by being its prefix. A
	// trailing slash counts towards the component and prevents a match.
	if (pathlen - parentlen != dlen)
		return 1;
	// Bounded by the name's own length, so dname->name needs no terminator.
	return strncmp(path + parentlen, reinterpret_cast<const char *>(dname->name), (size_t)dlen);
}
