// TOVARI's domains: the domain a task enters when it executes a program
// (by default the child domain, its name the old one's plus the program's
// path), the exception-policy rules that change that choice, and the
// creation of domains and namespaces.
#include <korvu/binfmts.h>
#include <korvu/errno.h>
#include <korvu/highmem.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "tovari.h"

static bool tovari_same_transition_control(const struct tovari_acl_head *a, const struct tovari_acl_head *b)
{
	const auto *p1 = container_of(a, struct tovari_transition_control, head);
	const auto *p2 = container_of(b, struct tovari_transition_control, head);

	return p1->type == p2->type && p1->is_last_name == p2->is_last_name && p1->domainname == p2->domainname &&
	       p1->program == p2->program;
}

static bool tovari_same_aggregator(const struct tovari_acl_head *a, const struct tovari_acl_head *b)
{
	const auto *p1 = container_of(a, struct tovari_aggregator, head);
	const auto *p2 = container_of(b, struct tovari_aggregator, head);

	return p1->original_name == p2->original_name && p1->aggregated_name == p2->aggregated_name;
}

extern "C" {

int tovari_write_transition_control(struct tovari_acl_param *param, const u8 type)
{
	struct tovari_transition_control e = {.head = {}, .type = type, .is_last_name = false, .domainname = nullptr,
					      .program = nullptr};
	int error = param->is_delete ? -ENOENT : -ENOMEM;
	char *program = param->data;
	char *domainname = strstr(program, " from ");

	if (domainname) {
		*domainname = '\0';
		domainname += 6;
	} else if (type == TOVARI_TRANSITION_CONTROL_NO_KEEP || type == TOVARI_TRANSITION_CONTROL_KEEP) {
		domainname = program;
		program = nullptr;
	}
	if (program && strcmp(program, "any")) {
		if (!tovari_correct_path(program))
			return -EINVAL;
		e.program = tovari_get_name(program);
		if (!e.program)
			goto out;
	}
	if (domainname && strcmp(domainname, "any")) {
		if (!tovari_correct_domain((const unsigned char *)domainname)) {
			if (!tovari_correct_path(domainname))
				goto out;
			e.is_last_name = true;
		}
		e.domainname = tovari_get_name(domainname);
		if (!e.domainname)
			goto out;
	}
	param->list = &param->ns->policy_list[TOVARI_ID_TRANSITION_CONTROL];
	error = tovari_update_policy(&e.head, sizeof(e), param, tovari_same_transition_control);
out:
	tovari_put_name(e.domainname);
	tovari_put_name(e.program);
	return error;
}

int tovari_write_aggregator(struct tovari_acl_param *param)
{
	struct tovari_aggregator e = {};
	int error = param->is_delete ? -ENOENT : -ENOMEM;
	const char *original_name = tovari_read_token(param);
	const char *aggregated_name = tovari_read_token(param);

	if (!tovari_correct_word(original_name) || !tovari_correct_path(aggregated_name))
		return -EINVAL;
	e.original_name = tovari_get_name(original_name);
	e.aggregated_name = tovari_get_name(aggregated_name);
	if (!e.original_name || !e.aggregated_name || e.aggregated_name->is_patterned)
		goto out;
	param->list = &param->ns->policy_list[TOVARI_ID_AGGREGATOR];
	error = tovari_update_policy(&e.head, sizeof(e), param, tovari_same_aggregator);
out:
	tovari_put_name(e.original_name);
	tovari_put_name(e.aggregated_name);
	return error;
}

struct tovari_policy_namespace *tovari_find_namespace(const char *name, const unsigned int len)
{
	struct tovari_policy_namespace *ns;

	list_for_each_entry_rcu(ns, &tovari_namespace_list, namespace_list)
	{
		if (strncmp(name, ns->name, len) || (name[len] && name[len] != ' ') || ns->name[len])
			continue;
		return ns;
	}
	return nullptr;
}

struct tovari_policy_namespace *tovari_assign_namespace(const char *domainname)
{
	struct tovari_policy_namespace *ptr;
	struct tovari_policy_namespace *entry;
	const char *cp = domainname;
	unsigned int len = 0;

	while (*cp && *cp++ != ' ')
		len++;
	ptr = tovari_find_namespace(domainname, len);
	if (ptr)
		return ptr;
	if (len >= 4096 - 10 || !tovari_domain_def((const unsigned char *)domainname))
		return nullptr;
	entry = (struct tovari_policy_namespace *)kzalloc(sizeof(*entry) + len + 1, GFP_NOFS | __GFP_NOWARN);
	if (mutex_lock_interruptible(&tovari_policy_lock))
		goto out;
	ptr = tovari_find_namespace(domainname, len);
	if (!ptr && tovari_memory_ok(entry)) {
		char *name = (char *)(entry + 1);

		ptr = entry;
		memmove(name, domainname, len);
		name[len] = '\0';
		entry->name = name;
		tovari_init_policy_namespace(entry);
		entry = nullptr;
	}
	mutex_unlock(&tovari_policy_lock);
out:
	kfree(entry);
	return ptr;
}

} // extern "C"

/* Whether the domain name starts with the namespace's name as its
 * first word. */
static bool tovari_namespace_jump_ok(const char *domainname, const struct tovari_policy_namespace *ns)
{
	const size_t len = strlen(ns->name);

	return !strncmp(domainname, ns->name, len) && (domainname[len] == ' ' || !domainname[len]);
}

extern "C" struct tovari_domain_info *tovari_assign_domain(const char *domainname, const bool transit)
{
	struct tovari_domain_info e = {};
	struct tovari_domain_info *entry = tovari_find_domain(domainname);
	bool created = false;

	if (entry) {
		if (transit && tovari_policy_loaded && !entry->ns->profile_ptr[entry->profile])
			return nullptr;
		return entry;
	}
	if (strlen(domainname) >= 4096 - 10 || !tovari_correct_domain((const unsigned char *)domainname))
		return nullptr;
	if (transit) {
		const struct tovari_domain_info *domain = tovari_domain();

		if (!tovari_namespace_jump_ok(domainname, domain->ns))
			return nullptr;
		e.ns = domain->ns;
		e.profile = domain->profile;
		memcpy(e.group, domain->group, sizeof(e.group));
	} else {
		e.ns = tovari_assign_namespace(domainname);
		if (!e.ns)
			return nullptr;
	}
	e.domainname = tovari_get_name(domainname);
	if (!e.domainname)
		return nullptr;
	if (mutex_lock_interruptible(&tovari_policy_lock))
		goto out;
	entry = tovari_find_domain(domainname);
	if (!entry) {
		entry = (struct tovari_domain_info *)tovari_commit_ok(&e, sizeof(e));
		if (entry) {
			INIT_LIST_HEAD(&entry->acl_info_list);
			list_add_tail_rcu(&entry->list, &tovari_domain_list);
			created = true;
		}
	}
	mutex_unlock(&tovari_policy_lock);
out:
	tovari_put_name(e.domainname);
	if (entry && transit && created) {
		struct tovari_request_info r;

		tovari_init_request_info(&r, entry, TOVARI_MAC_FILE_EXECUTE);
		r.granted = false;
		tovari_write_log(&r, "use_profile %u\n", entry->profile);
		for (unsigned int i = 0; i < TOVARI_MAX_ACL_GROUPS; i++)
			if (test_bit(i, entry->group))
				tovari_write_log(&r, "use_group %u\n", i);
		tovari_update_stat(TOVARI_STAT_POLICY_UPDATES);
	}
	return entry;
}

static const char *tovari_last_word(const char *name)
{
	const char *cp = strrchr(name, ' ');

	return cp ? cp + 1 : name;
}

/* The transition type that applies to the program in the domain, or
 * TOVARI_MAX_TRANSITION_TYPE for the default. */
static u8 tovari_transition_type_of(const struct tovari_policy_namespace *ns,
				    const struct tovari_path_info *domainname, const struct tovari_path_info *program)
{
	const char *last_name = tovari_last_word(domainname->name);
	u8 type;

	for (type = 0; type < TOVARI_MAX_TRANSITION_TYPE; type++) {
		struct tovari_transition_control *ptr;
		bool found = false;

		list_for_each_entry_rcu(ptr, &ns->policy_list[TOVARI_ID_TRANSITION_CONTROL], head.list)
		{
			if (ptr->head.is_deleted || ptr->type != type)
				continue;
			if (ptr->domainname) {
				if (!ptr->is_last_name) {
					if (ptr->domainname != domainname)
						continue;
				} else if (strcmp(ptr->domainname->name, last_name)) {
					continue;
				}
			}
			if (ptr->program && (ptr->program->hash != program->hash || strcmp(ptr->program->name, program->name)))
				continue;
			found = true;
			break;
		}
		if (!found)
			continue;
		if (type == TOVARI_TRANSITION_CONTROL_NO_RESET || type == TOVARI_TRANSITION_CONTROL_NO_INITIALIZE) {
			type++;
			continue;
		}
		break;
	}
	return type;
}

extern "C" int tovari_execute_permission(struct tovari_request_info *r, const struct tovari_path_info *filename)
{
	r->type = TOVARI_MAC_FILE_EXECUTE;
	r->mode = (u8)tovari_get_mode(r->domain->ns, r->profile, r->type);
	r->param_type = TOVARI_TYPE_PATH_ACL;
	r->param.path.filename = filename;
	r->param.path.operation = TOVARI_TYPE_EXECUTE;
	tovari_check_acl(r, tovari_check_path_acl);
	r->ee->transition = r->granted && r->matched_acl && r->matched_acl->cond ? r->matched_acl->cond->transit : nullptr;
	if (r->mode == TOVARI_CONFIG_DISABLED)
		return 0;
	return tovari_supervisor(r, "file %s %s\n", "execute", filename->name);
}

/* Checks each environment variable name the new program receives. */
static int tovari_environ(struct tovari_execve *ee)
{
	struct tovari_request_info *r = &ee->r;
	struct korvu_binprm *bprm = ee->bprm;
	/* A page copy of its own: the argument scan's is not reused. */
	struct tovari_page_dump env_page = {};
	char *arg_ptr;
	int arg_len = 0;
	unsigned long pos = bprm->p;
	unsigned int offset = (unsigned int)(pos % PAGE_SIZE);
	int argv_count = bprm->argc;
	int envp_count = bprm->envc;
	int error = -ENOMEM;

	ee->r.type = TOVARI_MAC_ENVIRON;
	ee->r.profile = r->domain->profile;
	ee->r.mode = (u8)tovari_get_mode(r->domain->ns, ee->r.profile, TOVARI_MAC_ENVIRON);
	if (!r->mode || !envp_count)
		return 0;
	arg_ptr = (char *)kzalloc(TOVARI_EXEC_TMPSIZE, GFP_NOFS);
	if (!arg_ptr)
		goto out;
	while (error == -ENOMEM) {
		if (!tovari_dump_page(bprm, pos, &env_page))
			goto out;
		pos += PAGE_SIZE - offset;
		/* Skip the arguments. */
		while (argv_count && offset < PAGE_SIZE) {
			if (!env_page.data[offset++])
				argv_count--;
		}
		if (argv_count) {
			offset = 0;
			continue;
		}
		while (offset < PAGE_SIZE) {
			const unsigned char c = (unsigned char)env_page.data[offset++];

			if (c == '=') {
				/* The name alone is checked. */
				if (arg_len < TOVARI_EXEC_TMPSIZE - 10)
					arg_ptr[arg_len++] = '\0';
				continue;
			}
			if (c) {
				tovari_encode_byte(arg_ptr, &arg_len, TOVARI_EXEC_TMPSIZE - 10, c);
				continue;
			}
			arg_ptr[arg_len] = '\0';
			arg_len = 0;
			if (tovari_env_perm(r, arg_ptr)) {
				error = -EPERM;
				break;
			}
			if (!--envp_count) {
				error = 0;
				break;
			}
		}
		offset = 0;
	}
out:
	if (r->mode != TOVARI_CONFIG_ENFORCING)
		error = 0;
	kfree(env_page.data);
	kfree(arg_ptr);
	return error;
}

extern "C" int tovari_find_next_domain(struct korvu_binprm *bprm)
{
	struct tovari_domain_info *old_domain = tovari_domain();
	struct tovari_domain_info *domain = nullptr;
	const char *original_name = bprm->filename;
	int retval = -ENOMEM;
	bool reject_on_transition_failure = false;
	const struct tovari_path_info *candidate;
	struct tovari_path_info exename;
	struct tovari_execve *ee = (struct tovari_execve *)kzalloc(sizeof(*ee), GFP_NOFS);
	struct tovari_task *s = tovari_task(current);

	if (!ee)
		return -ENOMEM;
	ee->tmp = (char *)kzalloc(TOVARI_EXEC_TMPSIZE, GFP_NOFS);
	if (!ee->tmp) {
		kfree(ee);
		return -ENOMEM;
	}
	tovari_init_request_info(&ee->r, nullptr, TOVARI_MAC_FILE_EXECUTE);
	ee->r.ee = ee;
	ee->bprm = bprm;
	ee->r.obj = &ee->obj;
	ee->obj.path1 = &bprm->file->f_path;
	exename.name = tovari_realpath_nofollow(original_name);
	if (!exename.name) {
		exename.name = tovari_realpath_from_path(&bprm->file->f_path);
		if (!exename.name)
			goto out;
	}
	tovari_fill_path_info(&exename);
retry:
	{
		struct tovari_aggregator *ptr;

		candidate = &exename;
		list_for_each_entry_rcu(ptr, &old_domain->ns->policy_list[TOVARI_ID_AGGREGATOR], head.list)
		{
			if (ptr->head.is_deleted || !tovari_path_matches_pattern(&exename, ptr->original_name))
				continue;
			candidate = ptr->aggregated_name;
			break;
		}
	}
	retval = tovari_execute_permission(&ee->r, candidate);
	if (retval == 1)
		goto retry;
	if (retval < 0)
		goto out;
	/* A granting pattern (or group member) names the domain, so domain
	 * names may carry the policy's wildcards. */
	if (ee->r.param.path.matched_path)
		candidate = ee->r.param.path.matched_path;
	if (ee->transition) {
		const char *transit = ee->transition->name;

		/* The entry asked for this domain: not reaching it refuses
		 * the execution. */
		reject_on_transition_failure = true;
		if (!strcmp(transit, "keep")) {
			domain = old_domain;
		} else if (!strcmp(transit, "child")) {
			snprintf(ee->tmp, TOVARI_EXEC_TMPSIZE - 1, "%s %s", old_domain->domainname->name, candidate->name);
		} else if (!strcmp(transit, "reset")) {
			snprintf(ee->tmp, TOVARI_EXEC_TMPSIZE - 1, "<%s>", candidate->name);
		} else if (!strcmp(transit, "initialize")) {
			snprintf(ee->tmp, TOVARI_EXEC_TMPSIZE - 1, "%s %s", old_domain->ns->name, candidate->name);
		} else if (!strcmp(transit, "parent")) {
			char *cp;

			snprintf(ee->tmp, TOVARI_EXEC_TMPSIZE - 1, "%s", old_domain->domainname->name);
			cp = strrchr(ee->tmp, ' ');
			if (cp)
				*cp = '\0';
		} else if (*transit == '<') {
			snprintf(ee->tmp, TOVARI_EXEC_TMPSIZE - 1, "%s", transit);
		} else {
			snprintf(ee->tmp, TOVARI_EXEC_TMPSIZE - 1, "%s %s", old_domain->domainname->name, transit);
		}
		goto transit;
	}
	switch (tovari_transition_type_of(old_domain->ns, old_domain->domainname, candidate)) {
	case TOVARI_TRANSITION_CONTROL_RESET:
		snprintf(ee->tmp, TOVARI_EXEC_TMPSIZE - 1, "<%s>", candidate->name);
		reject_on_transition_failure = true;
		break;
	case TOVARI_TRANSITION_CONTROL_INITIALIZE:
		snprintf(ee->tmp, TOVARI_EXEC_TMPSIZE - 1, "%s %s", old_domain->ns->name, candidate->name);
		break;
	case TOVARI_TRANSITION_CONTROL_KEEP:
		domain = old_domain;
		break;
	default:
		if (old_domain == &tovari_kernel_domain && !tovari_policy_loaded) {
			/* No transition before the first policy load. */
			domain = old_domain;
			break;
		}
		snprintf(ee->tmp, TOVARI_EXEC_TMPSIZE - 1, "%s %s", old_domain->domainname->name, candidate->name);
		break;
	}
transit:
	if (!domain)
		domain = tovari_assign_domain(ee->tmp, true);
	if (domain) {
		retval = 0;
	} else if (reject_on_transition_failure) {
		pr_warn("ERROR: Domain '%s' not ready.\n", ee->tmp);
		retval = -ENOMEM;
	} else if (ee->r.mode == TOVARI_CONFIG_ENFORCING) {
		retval = -ENOMEM;
	} else {
		retval = 0;
		if (!old_domain->flags[TOVARI_DIF_TRANSITION_FAILED]) {
			old_domain->flags[TOVARI_DIF_TRANSITION_FAILED] = true;
			ee->r.granted = false;
			tovari_write_log(&ee->r, "%s", "transition_failed\n");
			pr_warn("ERROR: Domain '%s' not defined.\n", ee->tmp);
		}
	}
out:
	if (!domain)
		domain = old_domain;
	/* The old domain stays referenced until the execution ends. */
	s->old_domain_info = s->domain_info;
	s->domain_info = domain;
	atomic_inc(&domain->users);
	kfree(exename.name);
	if (!retval) {
		ee->r.domain = domain;
		retval = tovari_environ(ee);
	}
	kfree(ee->dump.data);
	kfree(ee->tmp);
	kfree(ee);
	return retval;
}
