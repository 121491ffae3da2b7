// TOVARI's policy lists: the engines that add, merge and mark rules, the
// ACL walk every check makes, profiles, and the domain and exception
// policy files' line syntax and printed form.
//
// Writers hold tovari_policy_lock; readers hold the tovari_ss read side.
// Entries are appended and never move; deletion marks them, and only the
// garbage collector unlinks them.
#include <korvu/bitops.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "tovari.h"

extern "C" {

// The position in this table is the transition type: tovari_write_exception passes the matching
// index on, and tovari_read_exception prints the keyword of the stored type, so the order must
// follow the type numbers. The trailing space belongs to the keyword. It ends the word in prefix
// matching and separates it from the program name when printed.
const char *const tovari_transition_type[TOVARI_MAX_TRANSITION_TYPE] = {
	"no_reset_domain ", "reset_domain ", "no_initialize_domain ", "initialize_domain ", "no_keep_domain ",
	"keep_domain ",
};

// Adds, revives or deletes one ACL entry on param->list and gives 0 on success. new_entry is a
// template that may live on the caller's stack, as in tovari_write_task; what gets linked is the
// object tovari_commit_ok returns. Callers of the same list may differ in entry type, since the
// type is compared before check_duplicate runs.
int tovari_update_domain(struct tovari_acl_info *new_entry, int size, struct tovari_acl_param *param,
			 bool (*check_duplicate)(const struct tovari_acl_info *, const struct tovari_acl_info *),
			 bool (*merge_duplicate)(struct tovari_acl_info *, struct tovari_acl_info *, bool))
{
	const bool is_delete = param->is_delete;
	// This is the result when nothing on the list changes: a delete without a match ends as
	// -ENOENT, an add that cannot be committed as -ENOMEM. The early exits for a misplaced
	// transition and an interrupted lock return it too.
	int error = is_delete ? -ENOENT : -ENOMEM;
	struct tovari_acl_info *entry;
	struct list_head *const list = param->list;

	// Text left over after the caller's parsing is taken as the entry's condition. With no text
	// left, cond stays as the caller set it, which is null for a zeroed template.
	if (param->data[0]) {
		new_entry->cond = tovari_get_condition(param);
		if (!new_entry->cond)
			return -EINVAL;
		/* A transition preference only means something on an entry
		 * that grants execution and nothing else. */
		if (new_entry->cond->transit &&
		    !(new_entry->type == TOVARI_TYPE_PATH_ACL &&
		      container_of(new_entry, struct tovari_path_acl, head)->perm == 1u << TOVARI_TYPE_EXECUTE)) {
			tovari_put_condition(new_entry->cond);
			return error;
		}
	}
	// Once a condition has been obtained, the template holds a reference to it, so this exit has
	// to put it just as the normal end does.
	if (mutex_lock_interruptible(&tovari_policy_lock)) {
		tovari_put_condition(new_entry->cond);
		return error;
	}
	list_for_each_entry_rcu(entry, list, list)
	{
		// The collector has already claimed this entry and will unlink it. Reviving it would lose
		// the rule, so an add passes over it and appends a new entry.
		if (entry->is_deleted == TOVARI_GC_IN_PROGRESS)
			continue;
		// Conditions are compared by address: two entries match when they hold the same condition
		// object or both have none. The type test must come first, because callbacks such as
		// tovari_same_task_acl use container_of and would read the wrong structure for another
		// type.
		if (entry->type != new_entry->type || entry->cond != new_entry->cond ||
		    !check_duplicate(entry, new_entry))
			continue;
		// A merge callback decides from both entries whether the old one now counts as deleted.
		// Without a callback the flag simply follows the request, so adding a rule that was marked
		// deleted clears the mark in place, and adding a live rule twice leaves one entry.
		if (merge_duplicate)
			entry->is_deleted = (s8)merge_duplicate(entry, new_entry, is_delete);
		else
			entry->is_deleted = (s8)is_delete;
		error = 0;
		break;
	}
	if (error && !is_delete) {
		entry = (struct tovari_acl_info *)tovari_commit_ok(new_entry, (unsigned int)size);
		if (entry) {
			// Readers walk this list without the policy lock. The RCU append publishes the entry
			// after its fields are filled, so a reader sees either the old list or a complete new
			// entry.
			list_add_tail_rcu(&entry->list, list);
			error = 0;
		}
	}
	mutex_unlock(&tovari_policy_lock);
	tovari_put_condition(new_entry->cond);
	return error;
}

// The counterpart of tovari_update_domain for records that carry no type and no condition.
// check_duplicate alone decides identity, so param->list must hold a single kind of record. An
// interrupted lock gives -ENOMEM here for deletes as well as adds.
int tovari_update_policy(struct tovari_acl_head *new_entry, int size, struct tovari_acl_param *param,
			 bool (*check_duplicate)(const struct tovari_acl_head *, const struct tovari_acl_head *))
{
	const bool is_delete = param->is_delete;
	int error = is_delete ? -ENOENT : -ENOMEM;
	struct tovari_acl_head *entry;
	struct list_head *list = param->list;

	if (mutex_lock_interruptible(&tovari_policy_lock))
		return -ENOMEM;
	list_for_each_entry_rcu(entry, list, list)
	{
		if (entry->is_deleted == TOVARI_GC_IN_PROGRESS)
			continue;
		if (!check_duplicate(entry, new_entry))
			continue;
		// One assignment serves both requests: a delete marks the record, and an add clears an
		// earlier mark, so the record is reused and nothing is appended.
		entry->is_deleted = (s8)is_delete;
		error = 0;
		break;
	}
	if (error && !is_delete) {
		entry = (struct tovari_acl_head *)tovari_commit_ok(new_entry, (unsigned int)size);
		if (entry) {
			list_add_tail_rcu(&entry->list, list);
			error = 0;
		}
	}
	mutex_unlock(&tovari_policy_lock);
	return error;
}

} // extern "C"

// Stops at the first live entry of the requested type whose operands and condition both hold. The
// type is tested before check_entry, which may then assume the matching structure, and the
// condition is evaluated last, after the operands have matched. On a miss r->granted and
// r->matched_acl stay untouched, so the caller can go on to another list.
static bool tovari_walk_acl_list(struct tovari_request_info *r, struct list_head *list,
				 bool (*check_entry)(struct tovari_request_info *, const struct tovari_acl_info *))
{
	struct tovari_acl_info *ptr;

	list_for_each_entry_rcu(ptr, list, list)
	{
		if (ptr->is_deleted || ptr->type != r->param_type)
			continue;
		if (!check_entry(r, ptr) || !tovari_condition(r, ptr->cond))
			continue;
		r->matched_acl = ptr;
		r->granted = true;
		return true;
	}
	return false;
}

// The domain's own rules are tried first, then its groups in ascending order, and the first match
// wins. With groups 2 and 5 enabled, a rule present in both is reported from group 2. A miss
// clears r->granted but leaves r->matched_acl as it was, so granted has to be read first.
extern "C" void tovari_check_acl(struct tovari_request_info *r,
				 bool (*check_entry)(struct tovari_request_info *, const struct tovari_acl_info *))
{
	const struct tovari_domain_info *domain = r->domain;

	if (tovari_walk_acl_list(r, const_cast<struct list_head *>(&domain->acl_info_list), check_entry))
		return;
	for (unsigned int i = 0; i < TOVARI_MAX_ACL_GROUPS; i++) {
		// Groups belong to the namespace and the domain merely holds one bit per group. A change
		// to a group's list therefore reaches each domain of that namespace whose bit is set.
		if (!test_bit(i, domain->group))
			continue;
		if (tovari_walk_acl_list(r, &domain->ns->acl_group[i], check_entry))
			return;
	}
	r->granted = false;
}

/* Profiles. */

static struct tovari_profile tovari_null_profile;
// Serialises the exchange of a profile's comment pointer in tovari_write_profile, which does not
// hold tovari_policy_lock at that point.
static DEFINE_SPINLOCK(tovari_profile_comment_lock);

// An undefined slot yields one shared, zeroed profile, so callers need no null test. Because it is
// shared, it must not be written through the returned pointer. The index is not range-checked here
// and must be below TOVARI_MAX_PROFILES.
extern "C" struct tovari_profile *tovari_profile(const struct tovari_policy_namespace *ns, u8 profile)
{
	struct tovari_profile *ptr = READ_ONCE(ns->profile_ptr[profile]);

	return ptr ? ptr : &tovari_null_profile;
}

// Returns the profile in the slot, creating it on first use. The result is null for an index out
// of range, an interrupted lock or memory that was not granted.
static struct tovari_profile *tovari_assign_profile(struct tovari_policy_namespace *ns, unsigned int profile)
{
	struct tovari_profile *ptr, *entry;

	if (profile >= TOVARI_MAX_PROFILES)
		return nullptr;
	// This first look takes no lock and settles the common case. A null seen here may be out of
	// date by the time the lock is held, so the slot is read again below.
	ptr = READ_ONCE(ns->profile_ptr[profile]);
	if (ptr)
		return ptr;
	// The allocation happens before the lock is taken, which keeps a possible wait for memory out
	// of the locked section. If another writer fills the slot in the meantime, this record is a
	// spare and is freed at the end.
	entry = (struct tovari_profile *)kzalloc(sizeof(*entry), GFP_NOFS | __GFP_NOWARN);
	if (mutex_lock_interruptible(&tovari_policy_lock)) {
		kfree(entry);
		return nullptr;
	}
	ptr = ns->profile_ptr[profile];
	if (!ptr && tovari_memory_ok(entry)) {
		ptr = entry;
		// A new profile starts disabled with both logs wanted, and its individual slots defer to
		// default_config until a CONFIG:: line sets them.
		ptr->default_config = TOVARI_CONFIG_DISABLED | TOVARI_CONFIG_WANT_GRANT_LOG | TOVARI_CONFIG_WANT_REJECT_LOG;
		memset(ptr->config, TOVARI_CONFIG_USE_DEFAULT, sizeof(ptr->config));
		ptr->pref[TOVARI_PREF_MAX_AUDIT_LOG] = 1024;
		ptr->pref[TOVARI_PREF_MAX_LEARNING_ENTRY] = 2048;
		smp_wmb(); /* The record is whole before a reader finds it. */
		WRITE_ONCE(ns->profile_ptr[profile], ptr);
		// The slot owns the record now. Clearing the local pointer turns the kfree below into a
		// no-op for the published profile.
		entry = nullptr;
	}
	mutex_unlock(&tovari_policy_lock);
	kfree(entry);
	return ptr;
}

// Three-way answer: 1 for "=yes", 0 for "=no", -1 when the word is missing or followed by
// something else. For "grant_log=no" and the word "grant_log", cp ends up at "=no" and the result
// is 0. Just the first occurrence of the word is examined.
extern "C" int tovari_find_yesno(const char *string, const char *find)
{
	const char *cp = strstr(string, find);

	if (cp) {
		cp += strlen(find);
		if (!strncmp(cp, "=yes", 4))
			return 1;
		else if (!strncmp(cp, "=no", 3))
			return 0;
	}
	return -1;
}

// Indexed like profile->pref, and used for both parsing and printing, so what is printed can be
// written back.
static const char *const tovari_pref_keywords[TOVARI_MAX_PREF] = {"max_audit_log", "max_learning_entry"};

// Leaves *i alone when the word is absent, has no "=" right after it, or no number follows. A
// PREFERENCE line that names one setting thus keeps the other's value.
static void tovari_set_uint(unsigned int *i, const char *string, const char *find)
{
	const char *cp = strstr(string, find);

	if (cp && cp[strlen(find)] == '=')
		sscanf(cp + strlen(find) + 1, "%u", i);
}

// Finds the slot from name, then edits its byte from the options found in value. Options are
// located by substring, so their order and the braces around them do not matter, and options not
// mentioned keep their present setting. An unknown slot name gives -EINVAL.
static int tovari_set_mode(char *name, const char *value, struct tovari_profile *profile)
{
	u8 i;
	u8 config;

	if (!strcmp(name, "CONFIG")) {
		// An index equal to TOVARI_MAX_CONFIG stands for default_config; the store at the end
		// relies on this.
		i = TOVARI_MAX_CONFIG;
		config = profile->default_config;
	} else if (tovari_str_starts(&name, "CONFIG::")) {
		config = 0;
		for (i = 0; i < TOVARI_MAX_CONFIG; i++) {
			int len = 0;

			// Slots below TOVARI_MAX_MAC_INDEX are written as category::keyword, the later ones as
			// a bare keyword. For the latter len stays 0 and the whole name is compared.
			if (i < TOVARI_MAX_MAC_INDEX) {
				const u8 c = tovari_index2category[i];
				const char *category = tovari_category_keywords[c];

				len = (int)strlen(category);
				// For a category of four letters, name[4] and name[5] must be colons and len ends
				// at 6, where the keyword begins. The tests stop at the first mismatch, so a short
				// name is not read beyond its terminator.
				if (strncmp(name, category, (size_t)len) || name[len++] != ':' || name[len++] != ':')
					continue;
			}
			if (strcmp(name + len, tovari_mac_keywords[i]))
				continue;
			config = profile->config[i];
			break;
		}
		if (i == TOVARI_MAX_CONFIG)
			return -EINVAL;
	} else {
		return -EINVAL;
	}
	if (strstr(value, "use_default")) {
		config = TOVARI_CONFIG_USE_DEFAULT;
	} else {
		// The mode replaces the low three bits and keeps the log bits above them. The loop does
		// not stop at a hit, so if value contains several mode words the one with the highest
		// index stays.
		for (u8 mode = 0; mode < TOVARI_CONFIG_MAX_MODE; mode++)
			if (strstr(value, tovari_mode[mode]))
				config = (u8)((config & ~7) | mode);
		// A slot that still defers to the default has no log bits of its own. Log options given
		// without a mode therefore leave it deferring.
		if (config != TOVARI_CONFIG_USE_DEFAULT) {
			// A result of -1 matches neither case and keeps the bit as it was.
			switch (tovari_find_yesno(value, "grant_log")) {
			case 1:
				config |= TOVARI_CONFIG_WANT_GRANT_LOG;
				break;
			case 0:
				config &= (u8)~TOVARI_CONFIG_WANT_GRANT_LOG;
				break;
			}
			switch (tovari_find_yesno(value, "reject_log")) {
			case 1:
				config |= TOVARI_CONFIG_WANT_REJECT_LOG;
				break;
			case 0:
				config &= (u8)~TOVARI_CONFIG_WANT_REJECT_LOG;
				break;
			}
		}
	}
	// default_config has nothing further to defer to, so "use_default" for it is accepted with 0
	// but not stored.
	if (i < TOVARI_MAX_CONFIG)
		profile->config[i] = config;
	else if (config != TOVARI_CONFIG_USE_DEFAULT)
		profile->default_config = config;
	return 0;
}

// Takes either a PROFILE_VERSION line or one of the form number-key=value. For "3-COMMENT=x" the
// number is 3, data becomes "COMMENT" and cp points at "x". The write buffer is cut in place at
// the "=".
extern "C" int tovari_write_profile(struct tovari_io_buffer *head)
{
	char *data = head->write_buf;
	unsigned int i;
	char *cp;
	struct tovari_profile *profile;

	if (sscanf(data, "PROFILE_VERSION=%u", &head->w.ns->profile_version) == 1)
		return 0;
	i = (unsigned int)simple_strtoul(data, &cp, 10);
	// cp equal to data means there were no digits at all; without that test such a line could be
	// taken for profile 0.
	if (cp == data || *cp != '-' || i >= TOVARI_MAX_PROFILES)
		return -EINVAL;
	data = cp + 1;
	profile = tovari_assign_profile(head->w.ns, i);
	if (!profile)
		return -EINVAL;
	cp = strchr(data, '=');
	if (!cp)
		return -EINVAL;
	*cp++ = '\0';
	if (!strcmp(data, "COMMENT")) {
		const struct tovari_path_info *n = tovari_get_name(cp);
		const struct tovari_path_info *old;

		if (!n)
			return -ENOMEM;
		// The exchange under the spinlock gives each of two racing writers a different old name,
		// so no reference is dropped twice. Getting the new name and putting the old one stay
		// outside the lock.
		spin_lock(&tovari_profile_comment_lock);
		old = profile->comment;
		profile->comment = n;
		spin_unlock(&tovari_profile_comment_lock);
		tovari_put_name(old);
		return 0;
	}
	if (!strcmp(data, "PREFERENCE")) {
		for (i = 0; i < TOVARI_MAX_PREF; i++)
			tovari_set_uint(&profile->pref[i], cp, tovari_pref_keywords[i]);
		return 0;
	}
	return tovari_set_mode(data, cp, profile);
}

static void tovari_print_config(struct tovari_io_buffer *head, const u8 config)
{
	tovari_io_printf(head, "={ mode=%s grant_log=%s reject_log=%s }\n", tovari_mode[config & 3],
			 (config & TOVARI_CONFIG_WANT_GRANT_LOG) ? "yes" : "no",
			 (config & TOVARI_CONFIG_WANT_REJECT_LOG) ? "yes" : "no");
}

/* One printed line per read step: r.step counts the version line, then
 * each profile's lines, r.index the profile, r.bit the slot. */
extern "C" void tovari_read_profile(struct tovari_io_buffer *head)
{
	struct tovari_policy_namespace *ns = container_of(head->r.ns, struct tovari_policy_namespace, namespace_list);

	if (head->r.eof)
		return;
next:
	// A line is started after the earlier output has gone out. The cursor is moved on before each
	// jump back here, so a return at this point resumes with the next line, neither repeating nor
	// skipping one.
	if (!tovari_flush(head))
		return;
	if (head->r.step == 0) {
		tovari_print_namespace(head);
		tovari_io_printf(head, "PROFILE_VERSION=%u\n", ns->profile_version);
		head->r.step = 1;
		head->r.index = 0;
		goto next;
	}
	// Moving to the next profile sets the step to 1, not 0, so the version line is not printed
	// again. Undefined slots are passed over by the same increment.
	for (; head->r.index < TOVARI_MAX_PROFILES; head->r.index++, head->r.step = 1, head->r.bit = 0) {
		const u16 index = head->r.index;
		const struct tovari_profile *profile = ns->profile_ptr[index];

		if (!profile)
			continue;
		switch (head->r.step) {
		case 1:
			tovari_print_namespace(head);
			tovari_io_printf(head, "%u-COMMENT=", index);
			tovari_set_string(head, profile->comment ? profile->comment->name : "");
			tovari_set_lf(head);
			head->r.step = 2;
			goto next;
		case 2:
			tovari_print_namespace(head);
			tovari_io_printf(head, "%u-PREFERENCE={ ", index);
			for (int i = 0; i < TOVARI_MAX_PREF; i++)
				tovari_io_printf(head, "%s=%u ", tovari_pref_keywords[i], profile->pref[i]);
			tovari_set_string(head, "}\n");
			head->r.step = 3;
			goto next;
		case 3:
			tovari_print_namespace(head);
			tovari_io_printf(head, "%u-%s", index, "CONFIG");
			tovari_print_config(head, profile->default_config);
			head->r.bit = 0;
			head->r.step = 4;
			goto next;
		case 4:
			for (; head->r.bit < TOVARI_MAX_CONFIG; head->r.bit++) {
				const u8 i = head->r.bit;
				const u8 config = profile->config[i];

				// A deferring slot prints nothing. Reading the output back into a new profile
				// gives the same state, since new profiles start with their slots deferring.
				if (config == TOVARI_CONFIG_USE_DEFAULT)
					continue;
				tovari_print_namespace(head);
				if (i < TOVARI_MAX_MAC_INDEX)
					tovari_io_printf(head, "%u-CONFIG::%s::%s", index,
							 tovari_category_keywords[tovari_index2category[i]],
							 tovari_mac_keywords[i]);
				else
					tovari_io_printf(head, "%u-CONFIG::%s", index, tovari_mac_keywords[i]);
				tovari_print_config(head, config);
				// The jump bypasses the loop's own increment. Without this one the same slot would
				// be printed again without end.
				head->r.bit++;
				goto next;
			}
			break;
		}
	}
	head->r.eof = true;
}

// Checks that each domain's namespace has a supported profile version and that the domain's
// profile is defined, and panics on the first one that fails. The read lock covers the walk of the
// domain list.
extern "C" void tovari_check_profile(void)
{
	struct tovari_domain_info *domain;
	const int idx = tovari_read_lock();
	static bool converted;

	// From here on tovari_write_domain accepts a use_profile line's number just when that profile
	// is defined.
	tovari_policy_loaded = true;
	pr_info("TOVARI: 2.6.0\n");
	list_for_each_entry_rcu(domain, &tovari_domain_list, list)
	{
		const u8 profile = domain->profile;
		struct tovari_policy_namespace *ns = domain->ns;

		// The old version is converted by raising its number alone; the profiles are not altered.
		// Several namespaces may need this, and the static flag keeps the message to one.
		if (ns->profile_version == 20110903) {
			if (!converted)
				pr_info("Converting profile version from %u to %u.\n", 20110903, 20150505);
			converted = true;
			ns->profile_version = 20150505;
		}
		if (ns->profile_version != 20150505)
			pr_err("Profile version %u is not supported.\n", ns->profile_version);
		else if (!ns->profile_ptr[profile])
			pr_err("Profile %u (used by '%s') is not defined.\n", profile, domain->domainname->name);
		else
			continue;
		pr_err("Userland tools for TOVARI 2.6 must be installed and policy must be initialized.\n");
		pr_err("Please see https://tovari.korvu.invalid/2.6/ for more information.\n");
		panic("STOP!");
	}
	tovari_read_unlock(idx);
	pr_info("Mandatory Access Control activated.\n");
}

/* Domain policy lines. */

static bool tovari_same_task_acl(const struct tovari_acl_info *a, const struct tovari_acl_info *b)
{
	// Compares name objects by address, not by text.
	return container_of(a, struct tovari_task_acl, head)->domainname ==
	       container_of(b, struct tovari_task_acl, head)->domainname;
}

// Any other keyword, or a domain name that cannot be obtained, leaves the result at -EINVAL. The
// name reference taken for the template is put again once tovari_update_domain has returned.
extern "C" int tovari_write_task(struct tovari_acl_param *param)
{
	int error = -EINVAL;

	if (tovari_str_starts(&param->data, "manual_domain_transition ")) {
		struct tovari_task_acl e = {};

		e.head.type = TOVARI_TYPE_MANUAL_TASK_ACL;
		e.domainname = tovari_get_domainname(param);
		if (e.domainname)
			error = tovari_update_domain(&e.head, sizeof(e), param, tovari_same_task_acl, nullptr);
		tovari_put_name(e.domainname);
	}
	return error;
}

// Serves both a domain's own list and the namespace's ACL groups; the caller picks the list.
// tovari_str_starts moves param.data past the keyword it matched, so each writer receives just the
// rest of the line.
extern "C" int tovari_write_domain2(struct tovari_policy_namespace *ns, struct list_head *list, char *data,
				    const bool is_delete)
{
	struct tovari_acl_param param = {.data = data, .list = list, .ns = ns, .is_delete = is_delete};
	static const struct {
		const char *keyword;
		int (*write)(struct tovari_acl_param *);
	} callback[] = {
		{"file ", tovari_write_file},
		{"network inet ", tovari_write_inet_network},
		{"network unix ", tovari_write_unix_network},
		{"misc ", tovari_write_misc},
		{"task ", tovari_write_task},
	};

	for (const auto &c : callback) {
		if (!tovari_str_starts(&param.data, c.keyword))
			continue;
		return c.write(&param);
	}
	return -EINVAL;
}

static int tovari_delete_domain(char *domainname)
{
	struct tovari_domain_info *domain;
	struct tovari_path_info name;

	name.name = domainname;
	// Fills in the hash, which the loop compares before the costlier strcmp.
	tovari_fill_path_info(&name);
	if (mutex_lock_interruptible(&tovari_policy_lock))
		return -EINTR;
	list_for_each_entry_rcu(domain, &tovari_domain_list, list)
	{
		// The kernel domain cannot be deleted; a request naming it falls through and returns 0, as
		// does one for a name that is not found.
		if (domain == &tovari_kernel_domain)
			continue;
		if (domain->is_deleted || domain->domainname->hash != name.hash ||
		    strcmp(domain->domainname->name, domainname))
			continue;
		// The domain stays linked for readers that are on it, and the walks here test the mark.
		domain->is_deleted = true;
		break;
	}
	mutex_unlock(&tovari_policy_lock);
	return 0;
}

// A line starting with "<" chooses the current domain, kept in head->w.domain, and the lines after
// it apply to that domain. So a domain name followed by "use_group 2" sets bit 2 in the named
// domain. A rule line with no current domain gives -EINVAL.
extern "C" int tovari_write_domain(struct tovari_io_buffer *head)
{
	char *data = head->write_buf;
	struct tovari_policy_namespace *ns;
	struct tovari_domain_info *domain = head->w.domain;
	const bool is_delete = head->w.is_delete;
	const bool is_select = !is_delete && tovari_str_starts(&data, "select ");
	unsigned int idx;

	if (*data == '<') {
		int ret = 0;

		// After a delete no domain is current, so rule lines that follow are refused until another
		// domain line arrives.
		domain = nullptr;
		if (is_delete)
			ret = tovari_delete_domain(data);
		else if (is_select)
			domain = tovari_find_domain(data);
		else
			domain = tovari_assign_domain(data, false);
		head->w.domain = domain;
		return ret;
	}
	if (!domain)
		return -EINVAL;
	ns = domain->ns;
	if (sscanf(data, "use_profile %u", &idx) == 1 && idx < TOVARI_MAX_PROFILES) {
		// While policy is still loading, a domain may name a profile whose definition has yet to
		// come. Afterwards an undefined number is ignored, though the line still returns 0.
		// Deleting a use_profile line changes nothing.
		if (!tovari_policy_loaded || ns->profile_ptr[idx])
			if (!is_delete)
				domain->profile = (u8)idx;
		return 0;
	}
	if (sscanf(data, "use_group %u\n", &idx) == 1 && idx < TOVARI_MAX_ACL_GROUPS) {
		if (!is_delete)
			set_bit(idx, domain->group);
		else
			clear_bit(idx, domain->group);
		return 0;
	}
	// The keyword's position is the flag's index, and tovari_read_domain prints the flags in the
	// same order. A plain line sets the flag and a delete clears it.
	for (idx = 0; idx < TOVARI_MAX_DOMAIN_INFO_FLAGS; idx++) {
		static const char *const keywords[TOVARI_MAX_DOMAIN_INFO_FLAGS] = {"quota_exceeded",
										     "transition_failed"};
		if (strncmp(data, keywords[idx], strlen(keywords[idx])))
			continue;
		WRITE_ONCE(domain->flags[idx], !is_delete);
		return 0;
	}
	return tovari_write_domain2(ns, &domain->acl_info_list, data, is_delete);
}

/* Printing. */

static void tovari_print_name_operand(struct tovari_io_buffer *head, const struct tovari_name_union *ptr)
{
	tovari_set_space(head);
	tovari_print_name_union(head, ptr);
}

static void tovari_print_number_operand(struct tovari_io_buffer *head, const struct tovari_number_union *ptr)
{
	tovari_set_space(head);
	tovari_print_number_union(head, ptr);
}

/* Prints the keywords of the set bits, joined by "/". Gives false when
 * none is set. */
static bool tovari_print_perm(struct tovari_io_buffer *head, unsigned int perm, unsigned int count,
			      const char *(*keyword)(unsigned int bit))
{
	bool first = true;

	for (unsigned int bit = 0; bit < count; bit++) {
		if (!(perm & (1u << bit)))
			continue;
		// The slash goes before each keyword but the first: bits 0 and 2 print as two keywords
		// with one slash between them.
		if (!first)
			tovari_set_slash(head);
		tovari_set_string(head, keyword(bit));
		first = false;
	}
	return !first;
}

// Keyword lookups for tovari_print_perm. Path and socket bits index their own tables, while the
// other three first map the bit to an index into tovari_mac_keywords.
static const char *tovari_path_kw(unsigned int bit) { return tovari_path_keyword[bit]; }
static const char *tovari_path2_kw(unsigned int bit) { return tovari_mac_keywords[tovari_pp2mac[bit]]; }
static const char *tovari_pn_kw(unsigned int bit) { return tovari_mac_keywords[tovari_pn2mac[bit]]; }
static const char *tovari_mkdev_kw(unsigned int bit) { return tovari_mac_keywords[tovari_pnnn2mac[bit]]; }
static const char *tovari_socket_kw(unsigned int bit) { return tovari_socket_keyword[bit]; }

/* Prints a condition from where the cursor (r.cond_step, r.cond_index)
 * stopped; gives false when output space ran out first. */
static bool tovari_print_condition(struct tovari_io_buffer *head, const struct tovari_condition *cond)
{
	// Clauses do not say where their operands are. Numbers, names, argv and envp operands sit in
	// separate arrays in clause order, so each pointer must advance exactly as its operands are
	// used.
	const struct tovari_condition_arrays a = tovari_condition_layout(cond);
	const struct tovari_condition_element *condp = a.condp;
	const struct tovari_number_union *numbers = a.numbers;
	const struct tovari_name_union *names = a.names;
	const struct tovari_argv *argv = a.argv;
	const struct tovari_envp *envp = a.envp;

	switch (head->r.cond_step) {
	case 0:
		head->r.cond_index = 0;
		head->r.cond_step++;
		if (cond->transit) {
			tovari_set_space(head);
			tovari_set_string(head, cond->transit->name);
		}
		[[fallthrough]];
	case 1: {
		/* The operands of the clauses already printed are skipped. */
		for (u16 i = 0; i < head->r.cond_index; i++) {
			const u8 left = condp[i].left;
			const u8 right = condp[i].right;

			if (left == TOVARI_ARGV_ENTRY) {
				argv++;
				continue;
			}
			if (left == TOVARI_ENVP_ENTRY) {
				envp++;
				continue;
			}
			// The left operand is counted before the right, in the order they are printed. A
			// clause with a number on both sides uses two entries of numbers.
			if (left == TOVARI_NUMBER_UNION)
				numbers++;
			if (right == TOVARI_NUMBER_UNION)
				numbers++;
			else if (right == TOVARI_NAME_UNION)
				names++;
		}
		while (head->r.cond_index < cond->condc) {
			const struct tovari_condition_element *e = &condp[head->r.cond_index];

			// The test comes before the index moves, so when space runs out this clause is still
			// unprinted and the next call starts with it.
			if (!tovari_flush(head))
				return false;
			head->r.cond_index++;
			tovari_set_space(head);
			if (e->left == TOVARI_ARGV_ENTRY) {
				tovari_io_printf(head, "exec.argv[%lu]%s=\"", argv->index, argv->is_not ? "!" : "");
				tovari_set_string(head, argv->value->name);
				tovari_set_string(head, "\"");
				argv++;
				continue;
			}
			if (e->left == TOVARI_ENVP_ENTRY) {
				tovari_set_string(head, "exec.envp[\"");
				tovari_set_string(head, envp->name->name);
				tovari_io_printf(head, "\"]%s=", envp->is_not ? "!" : "");
				if (envp->value) {
					tovari_set_string(head, "\"");
					tovari_set_string(head, envp->value->name);
					tovari_set_string(head, "\"");
				} else {
					tovari_set_string(head, "NULL");
				}
				envp++;
				continue;
			}
			if (e->left == TOVARI_NUMBER_UNION)
				tovari_print_number_union(head, numbers++);
			else
				tovari_set_string(head, tovari_condition_keyword[e->left]);
			tovari_set_string(head, e->equals ? "=" : "!=");
			if (e->right == TOVARI_NAME_UNION) {
				// A group reference is printed without quotes by tovari_print_name_union, whereas
				// a plain name is quoted.
				if (names->group) {
					tovari_print_name_union(head, names);
				} else {
					tovari_set_string(head, "\"");
					tovari_set_string(head, names->filename->name);
					tovari_set_string(head, "\"");
				}
				names++;
			} else if (e->right == TOVARI_NUMBER_UNION) {
				tovari_print_number_union(head, numbers++);
			} else {
				tovari_set_string(head, tovari_condition_keyword[e->right]);
			}
		}
		head->r.cond_step++;
		[[fallthrough]];
	}
	case 2:
		if (!tovari_flush(head))
			return false;
		head->r.cond_step++;
		if (cond->grant_log != TOVARI_GRANTLOG_AUTO)
			tovari_io_printf(head, " grant_log=%s", cond->grant_log == TOVARI_GRANTLOG_YES ? "yes" : "no");
		[[fallthrough]];
	case 3:
		tovari_set_lf(head);
		return true;
	}
	return true;
}

// Gives true when the entry is finished, which includes entries that print nothing, and false when
// the caller must come back with the same entry. Progress inside a condition is kept in head->r
// between calls.
extern "C" bool tovari_print_entry(struct tovari_io_buffer *head, struct tovari_acl_info *acl)
{
	const u8 acl_type = acl->type;
	const bool may_trigger_transition = head->r.print_transition_related_only;

	// The first part of the line went out in an earlier call. Resuming ahead of the is_deleted
	// test completes that line even if the entry was deleted in between.
	if (head->r.print_cond_part)
		goto print_cond_part;
	if (acl->is_deleted)
		return true;
	if (!tovari_flush(head))
		return false;
	if (head->type == TOVARI_EXCEPTIONPOLICY) {
		tovari_print_namespace(head);
		tovari_io_printf(head, "acl_group %u ", head->r.acl_group_index);
	}
	switch (acl_type) {
	case TOVARI_TYPE_PATH_ACL: {
		auto *ptr = container_of(acl, struct tovari_path_acl, head);
		unsigned int perm = ptr->perm;

		// In a transition-only listing just the execute bit counts, so an entry granting read and
		// execute prints as execute alone, and one granting read prints nothing.
		if (may_trigger_transition)
			perm &= 1u << TOVARI_TYPE_EXECUTE;
		if (!perm) {
			/* Nothing of this entry prints: drop the prefix. */
			head->r.w_pos = 0;
			head->r.avail = 0;
			return true;
		}
		tovari_set_string(head, "file ");
		tovari_print_perm(head, perm, TOVARI_MAX_PATH_OPERATION, tovari_path_kw);
		tovari_print_name_operand(head, &ptr->name);
		break;
	}
	case TOVARI_TYPE_MANUAL_TASK_ACL: {
		auto *ptr = container_of(acl, struct tovari_task_acl, head);

		tovari_set_string(head, "task ");
		tovari_set_string(head, "manual_domain_transition ");
		tovari_set_string(head, ptr->domainname->name);
		break;
	}
	default:
		// The two types that matter to a transition-only listing were handled above; any other
		// entry drops its prefix and counts as done.
		if (may_trigger_transition) {
			head->r.w_pos = 0;
			head->r.avail = 0;
			return true;
		}
		switch (acl_type) {
		case TOVARI_TYPE_PATH2_ACL: {
			auto *ptr = container_of(acl, struct tovari_path2_acl, head);

			tovari_set_string(head, "file ");
			tovari_print_perm(head, ptr->perm, TOVARI_MAX_PATH2_OPERATION, tovari_path2_kw);
			tovari_print_name_operand(head, &ptr->name1);
			tovari_print_name_operand(head, &ptr->name2);
			break;
		}
		case TOVARI_TYPE_PATH_NUMBER_ACL: {
			auto *ptr = container_of(acl, struct tovari_path_number_acl, head);

			tovari_set_string(head, "file ");
			tovari_print_perm(head, ptr->perm, TOVARI_MAX_PATH_NUMBER_OPERATION, tovari_pn_kw);
			tovari_print_name_operand(head, &ptr->name);
			tovari_print_number_operand(head, &ptr->number);
			break;
		}
		case TOVARI_TYPE_MKDEV_ACL: {
			auto *ptr = container_of(acl, struct tovari_mkdev_acl, head);

			tovari_set_string(head, "file ");
			tovari_print_perm(head, ptr->perm, TOVARI_MAX_MKDEV_OPERATION, tovari_mkdev_kw);
			tovari_print_name_operand(head, &ptr->name);
			tovari_print_number_operand(head, &ptr->mode);
			tovari_print_number_operand(head, &ptr->major);
			tovari_print_number_operand(head, &ptr->minor);
			break;
		}
		case TOVARI_TYPE_INET_ACL: {
			auto *ptr = container_of(acl, struct tovari_inet_acl, head);

			tovari_set_string(head, "network inet ");
			tovari_set_string(head, tovari_proto_keyword[ptr->protocol]);
			tovari_set_space(head);
			tovari_print_perm(head, ptr->perm, TOVARI_MAX_NETWORK_OPERATION, tovari_socket_kw);
			tovari_set_space(head);
			if (ptr->address.group) {
				tovari_set_string(head, "@");
				tovari_set_string(head, ptr->address.group->group_name->name);
			} else {
				char buf[128];

				tovari_print_ip(buf, sizeof(buf), &ptr->address);
				tovari_io_printf(head, "%s", buf);
			}
			tovari_print_number_operand(head, &ptr->port);
			break;
		}
		case TOVARI_TYPE_UNIX_ACL: {
			auto *ptr = container_of(acl, struct tovari_unix_acl, head);

			tovari_set_string(head, "network unix ");
			tovari_set_string(head, tovari_proto_keyword[ptr->protocol]);
			tovari_set_space(head);
			tovari_print_perm(head, ptr->perm, TOVARI_MAX_NETWORK_OPERATION, tovari_socket_kw);
			tovari_print_name_operand(head, &ptr->name);
			break;
		}
		case TOVARI_TYPE_MOUNT_ACL: {
			auto *ptr = container_of(acl, struct tovari_mount_acl, head);

			tovari_set_string(head, "file mount");
			tovari_print_name_operand(head, &ptr->dev_name);
			tovari_print_name_operand(head, &ptr->dir_name);
			tovari_print_name_operand(head, &ptr->fs_type);
			tovari_print_number_operand(head, &ptr->flags);
			break;
		}
		case TOVARI_TYPE_ENV_ACL: {
			auto *ptr = container_of(acl, struct tovari_env_acl, head);

			tovari_set_string(head, "misc env ");
			tovari_set_string(head, ptr->env->name);
			break;
		}
		default:
			return true;
		}
	}
	if (!acl->cond) {
		tovari_set_lf(head);
		return true;
	}
	// Set before the condition is printed, so that a false return leads the next call straight to
	// the label below. Resetting cond_step starts the condition from its beginning.
	head->r.print_cond_part = true;
	head->r.cond_step = 0;
print_cond_part:
	if (!tovari_print_condition(head, acl->cond))
		return false;
	head->r.print_cond_part = false;
	return true;
}

/* Prints the entries of one list from the cursor r.acl on. */
static bool tovari_read_domain2(struct tovari_io_buffer *head, struct list_head *list)
{
	// A null cursor means the list has not been started. It is set back to null at the end so that
	// the next list starts at its own head.
	if (!head->r.acl)
		head->r.acl = list->next;
	for (; head->r.acl != list; head->r.acl = READ_ONCE(head->r.acl->next)) {
		struct tovari_acl_info *ptr = list_entry(head->r.acl, struct tovari_acl_info, list);

		// On false the cursor stays on this entry, and the next read continues with it.
		if (!tovari_print_entry(head, ptr))
			return false;
	}
	head->r.acl = nullptr;
	return true;
}

// Prints domains one after another, resuming by r.domain and r.step: the header, the groups, the
// ACL entries, then the closing blank line. The cases fall through, so one call goes as far as the
// output space allows.
extern "C" void tovari_read_domain(struct tovari_io_buffer *head)
{
	if (head->r.eof)
		return;
	if (!head->r.domain)
		head->r.domain = tovari_domain_list.next;
	for (; head->r.domain != &tovari_domain_list; head->r.domain = READ_ONCE(head->r.domain->next)) {
		struct tovari_domain_info *domain = list_entry(head->r.domain, struct tovari_domain_info, list);

		switch (head->r.step) {
		case 0:
			// A deleted domain is left out of the full listing but still printed when it was asked
			// for by itself.
			if (domain->is_deleted && !head->r.print_this_domain_only)
				continue;
			tovari_set_string(head, domain->domainname->name);
			tovari_set_lf(head);
			tovari_io_printf(head, "use_profile %u\n", domain->profile);
			for (int i = 0; i < TOVARI_MAX_DOMAIN_INFO_FLAGS; i++)
				if (domain->flags[i])
					tovari_set_string(head, i ? "transition_failed\n" : "quota_exceeded\n");
			head->r.index = 0;
			head->r.step++;
			[[fallthrough]];
		case 1:
			while (head->r.index < TOVARI_MAX_ACL_GROUPS) {
				// The index moves on before the flush. If the flush fails, the line is already
				// queued, and the next call continues with the following group.
				const u16 i = head->r.index++;

				if (!test_bit(i, domain->group))
					continue;
				tovari_io_printf(head, "use_group %u\n", i);
				if (!tovari_flush(head))
					return;
			}
			head->r.index = 0;
			head->r.step++;
			tovari_set_lf(head);
			[[fallthrough]];
		case 2:
			if (!tovari_read_domain2(head, &domain->acl_info_list))
				return;
			// The step is advanced before the line feed is tried, so returning here does not make
			// the next call walk the entries again.
			head->r.step++;
			if (!tovari_set_lf(head))
				return;
			[[fallthrough]];
		case 3:
			// The next domain must begin with its header again.
			head->r.step = 0;
			if (head->r.print_this_domain_only)
				goto done;
		}
	}
done:
	head->r.eof = true;
}

/* Exception policy. */

extern "C" int tovari_write_exception(struct tovari_io_buffer *head)
{
	const bool is_delete = head->w.is_delete;
	struct tovari_acl_param param = {.data = head->write_buf, .list = nullptr, .ns = head->w.ns,
					 .is_delete = is_delete};
	static const char *const group_keywords[TOVARI_MAX_GROUP] = {"path_group ", "number_group ",
								      "address_group "};

	// The first keyword that fits decides the writer, which sees the line without that keyword.
	// For transitions and groups the index of the keyword is passed along as the type.
	if (tovari_str_starts(&param.data, "aggregator "))
		return tovari_write_aggregator(&param);
	for (u8 i = 0; i < TOVARI_MAX_TRANSITION_TYPE; i++)
		if (tovari_str_starts(&param.data, tovari_transition_type[i]))
			return tovari_write_transition_control(&param, i);
	for (u8 i = 0; i < TOVARI_MAX_GROUP; i++)
		if (tovari_str_starts(&param.data, group_keywords[i]))
			return tovari_write_group(&param, i);
	if (tovari_str_starts(&param.data, "acl_group ")) {
		char *data;
		unsigned int group = (unsigned int)simple_strtoul(param.data, &data, 10);

		// Digits, a number in range and one space are all required. "acl_group 3 file ..." gives
		// group 3 and hands "file ..." to tovari_write_domain2, which parses it like a rule of a
		// domain.
		if (data != param.data && group < TOVARI_MAX_ACL_GROUPS && *data++ == ' ')
			return tovari_write_domain2(head->w.ns, &head->w.ns->acl_group[group], data, is_delete);
	}
	return -EINVAL;
}

/* The exception policy's lists, one record a step; r.step is the phase
 * (policy lists, then groups, then ACL groups), r.index the list. */
extern "C" void tovari_read_exception(struct tovari_io_buffer *head)
{
	struct tovari_policy_namespace *ns = container_of(head->r.ns, struct tovari_policy_namespace, namespace_list);

	if (head->r.eof)
		return;
	while (head->r.step < TOVARI_MAX_POLICY) {
		const u8 id = (u8)head->r.step;
		struct list_head *list = &ns->policy_list[id];

		// The other policy lists have no lines of their own in this phase and are stepped over.
		if (id == TOVARI_ID_TRANSITION_CONTROL || id == TOVARI_ID_AGGREGATOR) {
			if (!head->r.acl)
				head->r.acl = list->next;
			for (; head->r.acl != list; head->r.acl = READ_ONCE(head->r.acl->next)) {
				struct tovari_acl_head *acl = container_of(head->r.acl, struct tovari_acl_head, list);

				if (acl->is_deleted)
					continue;
				// On a failed flush the cursor still names this record, of which nothing has been
				// printed yet.
				if (!tovari_flush(head))
					return;
				tovari_print_namespace(head);
				if (id == TOVARI_ID_TRANSITION_CONTROL) {
					auto *ptr = container_of(acl, struct tovari_transition_control, head);

					tovari_set_string(head, tovari_transition_type[ptr->type]);
					// A null program or domain name means the rule applies to any, and is printed
					// as that word.
					tovari_set_string(head, ptr->program ? ptr->program->name : "any");
					tovari_set_string(head, " from ");
					tovari_set_string(head, ptr->domainname ? ptr->domainname->name : "any");
				} else {
					auto *ptr = container_of(acl, struct tovari_aggregator, head);

					tovari_set_string(head, "aggregator ");
					tovari_set_string(head, ptr->original_name->name);
					tovari_set_space(head);
					tovari_set_string(head, ptr->aggregated_name->name);
				}
				tovari_set_lf(head);
			}
			head->r.acl = nullptr;
		}
		head->r.step++;
	}
	// The second phase continues the same step counter: subtracting TOVARI_MAX_POLICY gives the
	// group type, which also indexes the keyword table below.
	while (head->r.step < (int)TOVARI_MAX_POLICY + (int)TOVARI_MAX_GROUP) {
		const u8 idx = (u8)(head->r.step - TOVARI_MAX_POLICY);
		struct list_head *list = &ns->group_list[idx];

		if (!head->r.group)
			head->r.group = list->next;
		for (; head->r.group != list; head->r.group = READ_ONCE(head->r.group->next)) {
			struct tovari_group *group = list_entry(head->r.group, struct tovari_group, head.list);

			// Two cursors are live here, r.group for the group and r.acl for its member. A read
			// that stops mid-group keeps both, and r.acl is cleared when moving to the next group
			// so that its first member is not missed.
			if (!head->r.acl)
				head->r.acl = group->member_list.next;
			for (; head->r.acl != &group->member_list; head->r.acl = READ_ONCE(head->r.acl->next)) {
				struct tovari_acl_head *ptr = container_of(head->r.acl, struct tovari_acl_head, list);

				// The group's name is printed as part of each member's line, so a group without
				// live members leaves no trace in the output.
				if (ptr->is_deleted)
					continue;
				if (!tovari_flush(head))
					return;
				tovari_print_namespace(head);
				static const char *const kw[TOVARI_MAX_GROUP] = {"path_group ", "number_group ",
										  "address_group "};
				tovari_set_string(head, kw[idx]);
				tovari_set_string(head, group->group_name->name);
				if (idx == TOVARI_PATH_GROUP) {
					tovari_set_space(head);
					tovari_set_string(head,
							  container_of(ptr, struct tovari_path_group, head)->member_name->name);
				} else if (idx == TOVARI_NUMBER_GROUP) {
					tovari_print_number_operand(head,
								    &container_of(ptr, struct tovari_number_group, head)->number);
				} else {
					char buf[128];

					tovari_print_ip(buf, sizeof(buf),
							&container_of(ptr, struct tovari_address_group, head)->address);
					tovari_io_printf(head, " %s", buf);
				}
				tovari_set_lf(head);
			}
			head->r.acl = nullptr;
		}
		head->r.group = nullptr;
		head->r.step++;
	}
	while (head->r.step < (int)TOVARI_MAX_POLICY + (int)TOVARI_MAX_GROUP + TOVARI_MAX_ACL_GROUPS) {
		// tovari_print_entry reads this number for its "acl_group" prefix, so it has to be set on
		// each pass, including one that resumes in the middle of a list.
		head->r.acl_group_index = (u8)(head->r.step - TOVARI_MAX_POLICY - TOVARI_MAX_GROUP);
		if (!tovari_read_domain2(head, &ns->acl_group[head->r.acl_group_index]))
			return;
		head->r.step++;
	}
	head->r.eof = true;
}
