// TOVARI's policy memory: every record is charged to the policy quota;
// words are interned once as shared names, groups once per name and kind
// in a namespace. Lookups and insertions run under tovari_policy_lock.
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/stringhash.h>

#include "tovari.h"

extern "C" {

// Holds the policy's shared lists, locks and counters, and hands out the records kept in them.
// tovari_get_name and tovari_get_group look for an existing record under tovari_policy_lock, raise
// its count, or else allocate, charge and link a new one. The put functions merely lower the count
// and free nothing. Readers use the SRCU lock instead of the mutex, so a record must be complete
// before it is linked. tovari_mm_init has to run before any lookup.
LIST_HEAD(tovari_namespace_list);
struct tovari_policy_namespace tovari_kernel_namespace;
LIST_HEAD(tovari_domain_list);
struct tovari_domain_info tovari_kernel_domain;
LIST_HEAD(tovari_condition_list);
struct list_head tovari_name_list[256];
DEFINE_MUTEX(tovari_policy_lock);
DEFINE_SRCU(tovari_ss);
unsigned int tovari_memory_used[TOVARI_MAX_MEMORY_STAT];
unsigned int tovari_memory_quota[TOVARI_MAX_MEMORY_STAT];
bool tovari_policy_loaded;
bool tovari_namespace_enabled;
bool tovari_manage_by_non_root;

} // extern "C"

/* The thread that got the last out-of-memory warning. */
static pid_t tovari_last_pid;

// Shifting the 64-bit product right by 56 leaves its top 8 bits, 0 to 255, one for each list in
// tovari_name_list.
static unsigned int tovari_name_bucket(u32 hash) { return (unsigned int)(((u64)hash * 0x61C8864680B583EBull) >> 56); }

extern "C" {

void tovari_init_policy_namespace(struct tovari_policy_namespace *ns)
{
	for (auto &l : ns->acl_group)
		INIT_LIST_HEAD(&l);
	for (auto &l : ns->group_list)
		INIT_LIST_HEAD(&l);
	for (auto &l : ns->policy_list)
		INIT_LIST_HEAD(&l);
	ns->profile_version = 20150505;
	// Tested before this namespace is linked: the first one finds an empty list and leaves the
	// flag false, a second sets it true.
	tovari_namespace_enabled = !list_empty(&tovari_namespace_list);
	list_add_tail_rcu(&ns->namespace_list, &tovari_namespace_list);
}

// The pointer handed out is the entry inside a tovari_name, so container_of leads back to the
// count. Null is accepted.
void tovari_put_name(const struct tovari_path_info *name)
{
	if (name)
		atomic_dec(&container_of(name, struct tovari_name, entry)->head.users);
}

void tovari_put_group(struct tovari_group *group)
{
	if (group)
		atomic_dec(&group->head.users);
}

void tovari_put_condition(struct tovari_condition *cond)
{
	if (cond)
		atomic_dec(&cond->head.users);
}

// The returned index must be handed to the matching tovari_read_unlock.
int tovari_read_lock(void) { return srcu_read_lock(&tovari_ss); }

void tovari_read_unlock(int idx) { srcu_read_unlock(&tovari_ss, idx); }

// Repeated failures in the same thread are reported once, until another thread fails. Before a
// policy is loaded, running out of memory is fatal.
void tovari_warn_oom(const char *function)
{
	const pid_t pid = current->pid;

	if (pid != tovari_last_pid) {
		pr_warn("ERROR: Out of memory at %s.\n", function);
		tovari_last_pid = pid;
	}
	if (!tovari_policy_loaded)
		panic("MAC Initialization failed.\n");
}

/* Caller holds tovari_policy_lock. */
bool tovari_memory_ok(void *ptr)
{
	if (ptr) {
		// Charges what the allocator really set aside, not the size asked for; tovari_memory_free
		// subtracts the same measure. A quota of 0 means no limit. With quota 1000 and 960 used, a
		// 64-byte block would make 1024, so the charge is undone and the caller must free the
		// block.
		const unsigned int s = (unsigned int)ksize(ptr);

		tovari_memory_used[TOVARI_MEMORY_POLICY] += s;
		if (!tovari_memory_quota[TOVARI_MEMORY_POLICY] ||
		    tovari_memory_used[TOVARI_MEMORY_POLICY] <= tovari_memory_quota[TOVARI_MEMORY_POLICY])
			return true;
		tovari_memory_used[TOVARI_MEMORY_POLICY] -= s;
	}
	tovari_warn_oom(__func__);
	return false;
}

/* Caller holds tovari_policy_lock. The temporary's references move into
 * the copy. */
void *tovari_commit_ok(void *data, unsigned int size)
{
	void *ptr = kzalloc(size, GFP_NOFS | __GFP_NOWARN);

	if (tovari_memory_ok(ptr)) {
		memcpy(ptr, data, size);
		// Clearing the source leaves one owner for its references: the caller's later puts find
		// null. On failure the source is untouched and the caller still owns them.
		memset(data, 0, size);
		return ptr;
	}
	kfree(ptr);
	return nullptr;
}

void tovari_memory_free(void *ptr)
{
	// The size has to be read before the block is freed.
	tovari_memory_used[TOVARI_MEMORY_POLICY] -= (unsigned int)ksize(ptr);
	kfree(ptr);
}

// Returns the shared copy of a word with one reference for the caller, who gives it back with
// tovari_put_name. Null comes back for a null word, a signal while waiting for the lock, or a
// failed allocation.
const struct tovari_path_info *tovari_get_name(const char *name)
{
	struct tovari_name *ptr;
	unsigned int hash;
	int len;
	struct list_head *head;

	if (!name)
		return nullptr;
	// The length counts the terminator, the hash does not: "abc" has len 4 and hashes 3 bytes.
	len = (int)strlen(name) + 1;
	hash = full_name_hash(nullptr, name, (unsigned int)len - 1);
	head = &tovari_name_list[tovari_name_bucket(hash)];
	if (mutex_lock_interruptible(&tovari_policy_lock))
		return nullptr;
	list_for_each_entry(ptr, head, head.list)
	{
		// The hash is compared first to spare most strcmp calls. A record being collected cannot
		// be revived, so it is passed over and a fresh copy is made.
		if (hash != ptr->entry.hash || strcmp(name, ptr->entry.name) ||
		    atomic_read(&ptr->head.users) == TOVARI_GC_IN_PROGRESS)
			continue;
		atomic_inc(&ptr->head.users);
		goto out;
	}
	// One block holds the record and, right behind it, the word, so both are freed together.
	ptr = (struct tovari_name *)kzalloc(sizeof(*ptr) + (size_t)len, GFP_NOFS | __GFP_NOWARN);
	if (tovari_memory_ok(ptr)) {
		char *word = (char *)(ptr + 1);

		memcpy(word, name, (size_t)len);
		ptr->entry.name = word;
		atomic_set(&ptr->head.users, 1);
		tovari_fill_path_info(&ptr->entry);
		list_add_tail(&ptr->head.list, head);
	} else {
		kfree(ptr);
		ptr = nullptr;
	}
out:
	mutex_unlock(&tovari_policy_lock);
	return ptr ? &ptr->entry : nullptr;
}

// Reads a group name from the parameters and returns that group with a reference for the caller,
// creating it if need be. Null covers a malformed name, an index out of range, an interrupted wait
// and lack of memory.
struct tovari_group *tovari_get_group(struct tovari_acl_param *param, u8 idx)
{
	struct tovari_group e = {};
	struct tovari_group *group = nullptr;
	struct list_head *list;
	const char *group_name = tovari_read_token(param);
	bool found = false;

	if (!tovari_correct_word(group_name) || idx >= TOVARI_MAX_GROUP)
		return nullptr;
	e.group_name = tovari_get_name(group_name);
	if (!e.group_name)
		return nullptr;
	if (mutex_lock_interruptible(&tovari_policy_lock))
		goto out;
	list = &param->ns->group_list[idx];
	list_for_each_entry(group, list, head.list)
	{
		// Both names are interned, so the pointer test suffices.
		if (e.group_name != group->group_name || atomic_read(&group->head.users) == TOVARI_GC_IN_PROGRESS)
			continue;
		atomic_inc(&group->head.users);
		found = true;
		break;
	}
	if (!found) {
		struct tovari_group *entry = (struct tovari_group *)tovari_commit_ok(&e, sizeof(e));

		if (entry) {
			// The list head and count must be ready before list_add_tail_rcu, as readers may reach
			// the group from then on.
			INIT_LIST_HEAD(&entry->member_list);
			atomic_set(&entry->head.users, 1);
			list_add_tail_rcu(&entry->head.list, list);
			group = entry;
			found = true;
		}
	}
	mutex_unlock(&tovari_policy_lock);
out:
	// After a commit e is zeroed and this does nothing; if an existing group was found, it drops
	// the extra name reference.
	tovari_put_name(e.group_name);
	return found ? group : nullptr;
}

void tovari_mm_init(void)
{
	// The buckets come first because tovari_get_name below walks one of them.
	for (auto &l : tovari_name_list)
		INIT_LIST_HEAD(&l);
	tovari_kernel_namespace.name = "<kernel>";
	tovari_init_policy_namespace(&tovari_kernel_namespace);
	tovari_kernel_domain.ns = &tovari_kernel_namespace;
	INIT_LIST_HEAD(&tovari_kernel_domain.acl_info_list);
	tovari_kernel_domain.domainname = tovari_get_name("<kernel>");
	list_add_tail_rcu(&tovari_kernel_domain.list, &tovari_domain_list);
}

} // extern "C"
