// TOVARI's garbage collector. Readers walk the policy lists inside the
// tovari_ss read side and open policy files keep cursors into them, so a
// deleted record is only unlinked here, in a kernel thread started when a
// file opened for writing is closed: after a grace period, and only when
// no open file's cursor or output queue still points at it; otherwise it
// goes back where it was, marked, for the next run.
//
// Lock order: the collector mutex, then tovari_policy_lock. The policy
// lock is dropped while waiting for readers and never held while an
// open file's io_sem is taken; the open-file list's spin lock is never
// held while sleeping (each buffer is pinned by its users count).
#include <korvu/err.h>
#include <korvu/kthread.h>
#include <korvu/mutex.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/srcu.h>

#include "tovari.h"

/* Every open policy-file buffer. */
static LIST_HEAD(tovari_io_buffer_list);
static DEFINE_SPINLOCK(tovari_io_buffer_list_lock);

static void tovari_io_buffer_free(struct tovari_io_buffer *head)
{
	kfree(head->read_buf);
	kfree(head->write_buf);
	kfree(head);
}

/* Whether an open file's cursor, write domain or output queue refers to
 * the record. */
static bool tovari_struct_used_by_io_buffer(const struct list_head *element, bool is_name)
{
	const char *text = nullptr;
	size_t size = 0;
	bool in_use = false;

	if (is_name) {
		const struct tovari_name *name = container_of(element, struct tovari_name, head.list);
		text = name->entry.name;
		size = strlen(text) + 1;
	}
	spin_lock(&tovari_io_buffer_list_lock);
	struct tovari_io_buffer *head;
	list_for_each_entry(head, &tovari_io_buffer_list, list) {
		head->users++;
		spin_unlock(&tovari_io_buffer_list_lock);
		mutex_lock(&head->io_sem);
		if (is_name) {
			for (const char *w : head->r.w)
				if (w && w >= text && w < text + size)
					in_use = true;
		} else if (head->r.domain == element || head->r.group == element || head->r.acl == element ||
			   (head->w.domain && &head->w.domain->list == element)) {
			in_use = true;
		}
		mutex_unlock(&head->io_sem);
		spin_lock(&tovari_io_buffer_list_lock);
		head->users--;
		if (in_use)
			break;
	}
	spin_unlock(&tovari_io_buffer_list_lock);
	return in_use;
}

extern "C" {

void tovari_del_acl(struct list_head *element)
{
	struct tovari_acl_info *acl = container_of(element, struct tovari_acl_info, list);

	tovari_put_condition(acl->cond);
	switch (acl->type) {
	case TOVARI_TYPE_PATH_ACL:
		tovari_put_name_union(&container_of(acl, struct tovari_path_acl, head)->name);
		break;
	case TOVARI_TYPE_PATH2_ACL: {
		auto *e = container_of(acl, struct tovari_path2_acl, head);
		tovari_put_name_union(&e->name1);
		tovari_put_name_union(&e->name2);
		break;
	}
	case TOVARI_TYPE_PATH_NUMBER_ACL: {
		auto *e = container_of(acl, struct tovari_path_number_acl, head);
		tovari_put_name_union(&e->name);
		tovari_put_number_union(&e->number);
		break;
	}
	case TOVARI_TYPE_MKDEV_ACL: {
		auto *e = container_of(acl, struct tovari_mkdev_acl, head);
		tovari_put_name_union(&e->name);
		tovari_put_number_union(&e->mode);
		tovari_put_number_union(&e->major);
		tovari_put_number_union(&e->minor);
		break;
	}
	case TOVARI_TYPE_MOUNT_ACL: {
		auto *e = container_of(acl, struct tovari_mount_acl, head);
		tovari_put_name_union(&e->dev_name);
		tovari_put_name_union(&e->dir_name);
		tovari_put_name_union(&e->fs_type);
		tovari_put_number_union(&e->flags);
		break;
	}
	case TOVARI_TYPE_INET_ACL: {
		auto *e = container_of(acl, struct tovari_inet_acl, head);
		tovari_put_group(e->address.group);
		tovari_put_number_union(&e->port);
		break;
	}
	case TOVARI_TYPE_UNIX_ACL:
		tovari_put_name_union(&container_of(acl, struct tovari_unix_acl, head)->name);
		break;
	case TOVARI_TYPE_ENV_ACL:
		tovari_put_name(container_of(acl, struct tovari_env_acl, head)->env);
		break;
	case TOVARI_TYPE_MANUAL_TASK_ACL:
		tovari_put_name(container_of(acl, struct tovari_task_acl, head)->domainname);
		break;
	}
}

void tovari_del_condition(struct list_head *element)
{
	struct tovari_condition *cond = container_of(element, struct tovari_condition, head.list);
	const struct tovari_condition_arrays a = tovari_condition_layout(cond);
	struct tovari_number_union *numbers = a.numbers;
	struct tovari_name_union *names = a.names;
	struct tovari_argv *argv = a.argv;
	struct tovari_envp *envp = a.envp;

	for (u16 i = 0; i < cond->numbers_count; i++)
		tovari_put_number_union(&numbers[i]);
	for (u16 i = 0; i < cond->names_count; i++)
		tovari_put_name_union(&names[i]);
	for (u16 i = 0; i < cond->argc; i++)
		tovari_put_name(argv[i].value);
	for (u16 i = 0; i < cond->envc; i++) {
		tovari_put_name(envp[i].name);
		tovari_put_name(envp[i].value);
	}
	tovari_put_name(cond->transit);
}

/* Caller holds tovari_policy_lock; it is dropped and retaken. */
void tovari_try_to_gc(const enum tovari_policy_id type, struct list_head *element)
{
	/* Unlinked, but still knowing its neighbours for a put-back. */
	__list_del(element->prev, element->next);
	mutex_unlock(&tovari_policy_lock);
	synchronize_srcu(&tovari_ss);

	bool keep = tovari_struct_used_by_io_buffer(element, false);
	if (!keep) {
		switch (type) {
		case TOVARI_ID_TRANSITION_CONTROL: {
			auto *p = container_of(element, struct tovari_transition_control, head.list);
			tovari_put_name(p->domainname);
			tovari_put_name(p->program);
			break;
		}
		case TOVARI_ID_AGGREGATOR: {
			auto *p = container_of(element, struct tovari_aggregator, head.list);
			tovari_put_name(p->original_name);
			tovari_put_name(p->aggregated_name);
			break;
		}
		case TOVARI_ID_MANAGER:
			tovari_put_name(container_of(element, struct tovari_manager, head.list)->manager);
			break;
		case TOVARI_ID_GROUP:
			tovari_put_name(container_of(element, struct tovari_group, head.list)->group_name);
			break;
		case TOVARI_ID_PATH_GROUP:
			tovari_put_name(container_of(element, struct tovari_path_group, head.list)->member_name);
			break;
		case TOVARI_ID_ADDRESS_GROUP:
		case TOVARI_ID_NUMBER_GROUP:
			break;
		case TOVARI_ID_CONDITION:
			tovari_del_condition(element);
			break;
		case TOVARI_ID_NAME:
			keep = tovari_struct_used_by_io_buffer(element, true);
			break;
		case TOVARI_ID_ACL:
			tovari_del_acl(element);
			break;
		case TOVARI_ID_DOMAIN:
			keep = atomic_read(&container_of(element, struct tovari_domain_info, list)->users) != 0;
			break;
		default:
			break;
		}
	}
	mutex_lock(&tovari_policy_lock);
	if (keep) {
		/* Back after its old predecessor, still marked for the next run. */
		list_add_rcu(element, element->prev);
		return;
	}
	if (type == TOVARI_ID_DOMAIN) {
		struct tovari_domain_info *domain = container_of(element, struct tovari_domain_info, list);
		struct tovari_acl_info *acl, *tmp;
		list_for_each_entry_safe(acl, tmp, &domain->acl_info_list, list) {
			tovari_del_acl(&acl->list);
			tovari_memory_free(acl);
		}
		tovari_put_name(domain->domainname);
	}
	tovari_memory_free(element);
}

} // extern "C"

/* Marks and tries every deleted member of a list of plain records. */
static void tovari_collect_member(const enum tovari_policy_id id, struct list_head *member_list)
{
	struct tovari_acl_head *member, *tmp;

	list_for_each_entry_safe(member, tmp, member_list, list) {
		if (!member->is_deleted)
			continue;
		member->is_deleted = TOVARI_GC_IN_PROGRESS;
		tovari_try_to_gc(id, &member->list);
	}
}

static void tovari_collect_acl(struct list_head *list)
{
	struct tovari_acl_info *acl, *tmp;

	list_for_each_entry_safe(acl, tmp, list, list) {
		if (!acl->is_deleted)
			continue;
		acl->is_deleted = TOVARI_GC_IN_PROGRESS;
		tovari_try_to_gc(TOVARI_ID_ACL, &acl->list);
	}
}

/* Shared records nobody refers to any more. */
template <typename T> static void tovari_collect_shared(const enum tovari_policy_id id, struct list_head *list)
{
	T *ptr, *tmp;

	list_for_each_entry_safe(ptr, tmp, list, head.list) {
		if (atomic_read(&ptr->head.users) > 0)
			continue;
		atomic_set(&ptr->head.users, TOVARI_GC_IN_PROGRESS);
		tovari_try_to_gc(id, &ptr->head.list);
	}
}

static void tovari_collect_entry(void)
{
	mutex_lock(&tovari_policy_lock);
	{
		struct tovari_domain_info *domain, *tmp;
		list_for_each_entry_safe(domain, tmp, &tovari_domain_list, list) {
			tovari_collect_acl(&domain->acl_info_list);
			if (domain->is_deleted && !atomic_read(&domain->users))
				tovari_try_to_gc(TOVARI_ID_DOMAIN, &domain->list);
		}
	}
	struct tovari_policy_namespace *ns;
	list_for_each_entry(ns, &tovari_namespace_list, namespace_list) {
		for (int id = 0; id < TOVARI_MAX_POLICY; id++)
			tovari_collect_member((enum tovari_policy_id)id, &ns->policy_list[id]);
		for (auto &acl_group : ns->acl_group)
			tovari_collect_acl(&acl_group);
	}
	tovari_collect_shared<struct tovari_condition>(TOVARI_ID_CONDITION, &tovari_condition_list);
	list_for_each_entry(ns, &tovari_namespace_list, namespace_list) {
		for (int i = 0; i < TOVARI_MAX_GROUP; i++) {
			static const enum tovari_policy_id member_id[TOVARI_MAX_GROUP] = {
				TOVARI_ID_PATH_GROUP, TOVARI_ID_NUMBER_GROUP, TOVARI_ID_ADDRESS_GROUP};
			struct tovari_group *group, *tmp;
			list_for_each_entry_safe(group, tmp, &ns->group_list[i], head.list) {
				tovari_collect_member(member_id[i], &group->member_list);
				if (!list_empty(&group->member_list) || atomic_read(&group->head.users) > 0)
					continue;
				atomic_set(&group->head.users, TOVARI_GC_IN_PROGRESS);
				tovari_try_to_gc(TOVARI_ID_GROUP, &group->head.list);
			}
		}
	}
	for (auto &bucket : tovari_name_list)
		tovari_collect_shared<struct tovari_name>(TOVARI_ID_NAME, &bucket);
	mutex_unlock(&tovari_policy_lock);
}

extern "C" {

int tovari_gc_thread(void *unused)
{
	/* One collection at a time; a run that finds it busy ends. */
	static DEFINE_MUTEX(tovari_gc_mutex);

	(void)unused;
	if (!mutex_trylock(&tovari_gc_mutex))
		return 0;
	tovari_collect_entry();
	{
		struct tovari_io_buffer *head, *tmp;
		spin_lock(&tovari_io_buffer_list_lock);
		list_for_each_entry_safe(head, tmp, &tovari_io_buffer_list, list) {
			if (head->users)
				continue;
			list_del(&head->list);
			tovari_io_buffer_free(head);
		}
		spin_unlock(&tovari_io_buffer_list_lock);
	}
	mutex_unlock(&tovari_gc_mutex);
	return 0;
}

void tovari_notify_gc(struct tovari_io_buffer *head, const bool is_register)
{
	bool is_write = false;

	spin_lock(&tovari_io_buffer_list_lock);
	if (is_register) {
		head->users = 1;
		list_add(&head->list, &tovari_io_buffer_list);
	} else {
		is_write = head->write_buf != nullptr;
		if (!--head->users) {
			list_del(&head->list);
			tovari_io_buffer_free(head);
		}
	}
	spin_unlock(&tovari_io_buffer_list_lock);
	if (is_write) {
		struct task_struct *task = kthread_create(tovari_gc_thread, nullptr, "GC for TOVARI");
		if (!IS_ERR(task))
			wake_up_process(task);
	}
}

} // extern "C"
