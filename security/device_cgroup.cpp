// The device controller ("devices") of the version-1 hierarchy: which
// device nodes the tasks of a group may create, read and write.
//
// Each group has a default behaviour, allow or deny, and a list of
// exceptions to it: under allow the exceptions are what is refused, under
// deny what is granted. A group never holds more than its parent lets it:
// a new exception is checked against the parent, and a restriction is
// pushed down to every online descendant at once.
//
// Locking: devcgroup_mutex serialises every change of any group's
// behaviour or exceptions, and the groups' coming online and going
// offline. The permission check reads under RCU only, so exceptions are
// linked and unlinked with the RCU list operations and freed after a
// grace period.
#include <korvu/bpf-cgroup.h>
#include <korvu/capability.h>
#include <korvu/cgroup.h>
#include <korvu/ctype.h>
#include <korvu/device_cgroup.h>
#include <korvu/errno.h>
#include <korvu/kernfs.h>
#include <korvu/mutex.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#define DEVCG_ACC_MASK (DEVCG_ACC_MKNOD | DEVCG_ACC_READ | DEVCG_ACC_WRITE)
/* A major or minor that stands for every number. */
#define DEVCG_ANY (~0U)

enum devcgroup_file { DEVCG_ALLOW = 1, DEVCG_DENY = 2, DEVCG_LIST = 3 };

struct dev_exception_item {
	u32 major, minor;
	short type;
	short access;
	struct list_head list;
	struct rcu_head rcu;
};

enum devcg_behavior {
	DEVCG_DEFAULT_NONE, /* offline: pushed-down rules skip the group */
	DEVCG_DEFAULT_ALLOW,
	DEVCG_DEFAULT_DENY,
};

struct dev_cgroup {
	struct cgroup_subsys_state css;
	struct list_head exceptions; /* in order of addition */
	enum devcg_behavior behavior;
};

static DEFINE_MUTEX(devcgroup_mutex);

static struct dev_cgroup *css_to_devcgroup(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct dev_cgroup, css) : nullptr;
}

static struct dev_cgroup *parent_devcgroup(struct dev_cgroup *devcg) { return css_to_devcgroup(devcg->css.parent); }

/* Exception lists. The callers of everything that changes one hold
 * devcgroup_mutex. */

static void free_exception_rcu(struct dev_exception_item *ex)
{
	list_del_rcu(&ex->list);
	kfree_rcu(ex, rcu);
}

static void dev_exceptions_clean(struct list_head *exceptions)
{
	struct dev_exception_item *ex, *next;

	list_for_each_entry_safe(ex, next, exceptions, list)
		free_exception_rcu(ex);
}

/* Appends a copy of every exception of src to dst; on failure dst is left
 * as it was. */
static int dev_exceptions_copy(struct list_head *dst, const struct list_head *src)
{
	LIST_HEAD(copies);
	struct dev_exception_item *ex, *next;

	list_for_each_entry(ex, src, list) {
		struct dev_exception_item *copy =
			static_cast<struct dev_exception_item *>(kmemdup(ex, sizeof(*ex), GFP_KERNEL));
		if (!copy) {
			list_for_each_entry_safe(ex, next, &copies, list)
				kfree(ex);
			return -ENOMEM;
		}
		list_add_tail(&copy->list, &copies);
	}
	/* Readers may be walking dst: each copy is published on its own. */
	list_for_each_entry_safe(ex, next, &copies, list) {
		list_del(&ex->list);
		list_add_tail_rcu(&ex->list, dst);
	}
	return 0;
}

static struct dev_exception_item *find_same(struct list_head *exceptions, const struct dev_exception_item *rule)
{
	struct dev_exception_item *ex;

	list_for_each_entry(ex, exceptions, list)
		if (ex->type == rule->type && ex->major == rule->major && ex->minor == rule->minor)
			return ex;
	return nullptr;
}

/* Adds the rule's access to the exception for the same devices, or
 * appends a copy of the rule. */
static int dev_exception_add(struct dev_cgroup *devcg, const struct dev_exception_item *rule)
{
	struct dev_exception_item *ex = find_same(&devcg->exceptions, rule);

	if (ex) {
		ex->access |= rule->access;
		return 0;
	}
	ex = static_cast<struct dev_exception_item *>(kmemdup(rule, sizeof(*rule), GFP_KERNEL));
	if (!ex)
		return -ENOMEM;
	list_add_tail_rcu(&ex->list, &devcg->exceptions);
	return 0;
}

/* Takes the rule's access away from the exception for the same devices;
 * one left with no access goes. */
static void dev_exception_rm(struct dev_cgroup *devcg, const struct dev_exception_item *rule)
{
	struct dev_exception_item *ex = find_same(&devcg->exceptions, rule);

	if (!ex)
		return;
	ex->access &= (short)~rule->access;
	if (!ex->access)
		free_exception_rcu(ex);
}

/* Matching. Type "a" asks about both kinds; an item of the other kind
 * never matches. The callers hold RCU or devcgroup_mutex. */

static bool type_differs(short asked, const struct dev_exception_item *ex)
{
	return ((asked & DEVCG_DEV_BLOCK) && !(ex->type & DEVCG_DEV_BLOCK)) ||
	       ((asked & DEVCG_DEV_CHAR) && !(ex->type & DEVCG_DEV_CHAR));
}

/* An item covering every device and every access asked. */
static bool match_exception(struct list_head *exceptions, short type, u32 major, u32 minor, short access)
{
	struct dev_exception_item *ex;

	list_for_each_entry_rcu(ex, exceptions, list) {
		if (type_differs(type, ex))
			continue;
		if (ex->major != DEVCG_ANY && ex->major != major)
			continue;
		if (ex->minor != DEVCG_ANY && ex->minor != minor)
			continue;
		if (access & ~ex->access)
			continue;
		return true;
	}
	return false;
}

/* An item that shares some device and some access with the ones asked,
 * a wildcard on either side meeting every number. */
static bool match_exception_partial(struct list_head *exceptions, short type, u32 major, u32 minor, short access)
{
	struct dev_exception_item *ex;

	list_for_each_entry_rcu(ex, exceptions, list) {
		if (type_differs(type, ex))
			continue;
		if (ex->major != DEVCG_ANY && major != DEVCG_ANY && ex->major != major)
			continue;
		if (ex->minor != DEVCG_ANY && minor != DEVCG_ANY && ex->minor != minor)
			continue;
		if (!(access & ex->access))
			continue;
		return true;
	}
	return false;
}

/* Whether the parent of devcg lets it hold the exception rule. */
static bool parent_permits(struct dev_cgroup *devcg, const struct dev_exception_item *rule)
{
	struct dev_cgroup *parent = parent_devcgroup(devcg);

	if (!parent)
		return true;
	if (parent->behavior == DEVCG_DEFAULT_ALLOW)
		return !match_exception_partial(&parent->exceptions, rule->type, rule->major, rule->minor,
						rule->access);
	return match_exception(&parent->exceptions, rule->type, rule->major, rule->minor, rule->access);
}

/* Drops every grant of devcg its parent no longer permits. The exceptions
 * of an allowing group are refusals, which take nothing from the parent:
 * judged as grants, the very refusals just pushed down would go. */
static void revalidate_exceptions(struct dev_cgroup *devcg)
{
	struct dev_exception_item *ex, *next;

	if (devcg->behavior == DEVCG_DEFAULT_ALLOW)
		return;
	list_for_each_entry_safe(ex, next, &devcg->exceptions, list)
		if (!parent_permits(devcg, ex))
			free_exception_rcu(ex);
}

/* Pushes a new restriction of devcg down to its online descendants. */
static int propagate_exception(struct dev_cgroup *devcg, const struct dev_exception_item *rule)
{
	struct cgroup_subsys_state *pos;
	int err = 0;

	rcu_read_lock();
	css_for_each_descendant_pre(pos, &devcg->css) {
		struct dev_cgroup *child = css_to_devcgroup(pos);

		if (pos == &devcg->css || !css_tryget_online(pos))
			continue;
		rcu_read_unlock();
		/* An offline group gets its parent's list when it comes online. */
		if (child->behavior != DEVCG_DEFAULT_NONE) {
			if (devcg->behavior == DEVCG_DEFAULT_ALLOW && child->behavior == DEVCG_DEFAULT_ALLOW)
				err = dev_exception_add(child, rule);
			else
				dev_exception_rm(child, rule);
			if (!err)
				revalidate_exceptions(child);
		}
		rcu_read_lock();
		css_put(pos);
		if (err)
			break;
	}
	rcu_read_unlock();
	return err;
}

/* Rules: "a", or "TYPE MAJOR:MINOR ACCESS" with TYPE "b" or "c", each
 * number decimal or "*", and ACCESS up to three of "r", "w", "m". */

#define DEVCG_MAX_DIGITS 11

/* Reads a major or minor at *p, moving *p past it. */
static int parse_number(const char **p, u32 *out)
{
	const char *s = *p;

	if (*s == '*') {
		*out = DEVCG_ANY;
		*p = s + 1;
		return 0;
	}
	if (!isdigit(*s))
		return -EINVAL;
	u64 value = 0;
	int digits = 0;
	for (; isdigit(*s); s++) {
		if (++digits > DEVCG_MAX_DIGITS)
			return -EINVAL;
		value = value * 10 + (u64)(*s - '0');
	}
	if (value > U32_MAX)
		return -EINVAL;
	*out = (u32)value;
	*p = s;
	return 0;
}

static int parse_rule(const char *text, struct dev_exception_item *rule)
{
	const char *p = text;

	memset(rule, 0, sizeof(*rule));
	switch (*p++) {
	case 'b':
		rule->type = DEVCG_DEV_BLOCK;
		break;
	case 'c':
		rule->type = DEVCG_DEV_CHAR;
		break;
	default:
		return -EINVAL;
	}
	if (!isspace(*p++))
		return -EINVAL;
	if (parse_number(&p, &rule->major) || *p++ != ':' || parse_number(&p, &rule->minor))
		return -EINVAL;
	if (!isspace(*p++))
		return -EINVAL;
	for (int i = 0; i < 3; i++, p++) {
		if (*p == 'r')
			rule->access |= DEVCG_ACC_READ;
		else if (*p == 'w')
			rule->access |= DEVCG_ACC_WRITE;
		else if (*p == 'm')
			rule->access |= DEVCG_ACC_MKNOD;
		else if (*p == '\n' || *p == '\0')
			break;
		else
			return -EINVAL;
	}
	return 0;
}

/* "a" written to allow or deny: the group's whole behaviour changes,
 * which its online children would not follow. */
static int set_behavior(struct dev_cgroup *devcg, enum devcgroup_file file)
{
	struct dev_cgroup *parent = parent_devcgroup(devcg);

	if (file != DEVCG_ALLOW && file != DEVCG_DENY)
		return -EINVAL;
	if (css_has_online_children(&devcg->css))
		return -EINVAL;
	if (file == DEVCG_DENY) {
		dev_exceptions_clean(&devcg->exceptions);
		devcg->behavior = DEVCG_DEFAULT_DENY;
		return 0;
	}
	if (!parent) {
		dev_exceptions_clean(&devcg->exceptions);
		devcg->behavior = DEVCG_DEFAULT_ALLOW;
		return 0;
	}
	if (parent->behavior != DEVCG_DEFAULT_ALLOW)
		return -EPERM;
	/* Allowing everything the parent allows: the parent's exceptions
	 * become the group's, and the old ones come back if they cannot. */
	LIST_HEAD(saved);
	if (dev_exceptions_copy(&saved, &devcg->exceptions))
		return -ENOMEM;
	dev_exceptions_clean(&devcg->exceptions);
	if (dev_exceptions_copy(&devcg->exceptions, &parent->exceptions)) {
		struct dev_exception_item *ex, *next;

		list_for_each_entry_safe(ex, next, &saved, list) {
			list_del(&ex->list);
			list_add_tail_rcu(&ex->list, &devcg->exceptions);
		}
		return -ENOMEM;
	}
	devcg->behavior = DEVCG_DEFAULT_ALLOW;
	dev_exceptions_clean(&saved);
	return 0;
}

/* Caller holds devcgroup_mutex. */
static int devcgroup_update_access(struct dev_cgroup *devcg, enum devcgroup_file file, const char *text)
{
	struct dev_exception_item rule;
	int err;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (text[0] == 'a')
		return set_behavior(devcg, file);
	err = parse_rule(text, &rule);
	if (err)
		return err;

	switch (file) {
	case DEVCG_ALLOW:
		if (devcg->behavior == DEVCG_DEFAULT_ALLOW) {
			/* Allowing in an allowing group lifts one of its refusals,
			 * unless the parent refuses some of it too. */
			struct dev_cgroup *parent = parent_devcgroup(devcg);

			if (parent && match_exception_partial(&parent->exceptions, rule.type, rule.major, rule.minor,
							      rule.access))
				return -EPERM;
			dev_exception_rm(devcg, &rule);
			return 0;
		}
		if (!parent_permits(devcg, &rule))
			return -EPERM;
		return dev_exception_add(devcg, &rule);
	case DEVCG_DENY:
		/* Refusing is always allowed. */
		if (devcg->behavior == DEVCG_DEFAULT_DENY) {
			dev_exception_rm(devcg, &rule);
		} else {
			err = dev_exception_add(devcg, &rule);
			if (err)
				return err;
		}
		return propagate_exception(devcg, &rule);
	default:
		return -EINVAL;
	}
}

extern "C" ssize_t devcgroup_access_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	(void)off;
	/* The file's node carries its cftype, whose value names the file. */
	const struct cftype *cft = static_cast<const struct cftype *>(of->kn->priv);

	mutex_lock(&devcgroup_mutex);
	int err = devcgroup_update_access(css_to_devcgroup(of_css(of)), (enum devcgroup_file)cft->private_, strim(buf));
	mutex_unlock(&devcgroup_mutex);
	return err ? err : (ssize_t)nbytes;
}

static char type_to_char(short type)
{
	switch (type) {
	case DEVCG_DEV_ALL:
		return 'a';
	case DEVCG_DEV_CHAR:
		return 'c';
	case DEVCG_DEV_BLOCK:
		return 'b';
	default:
		return 'X';
	}
}

static void show_line(struct seq_file *m, short type, u32 major, u32 minor, short access)
{
	char maj[12] = "*", min[12] = "*", acc[4];
	int n = 0;

	if (major != DEVCG_ANY)
		snprintf(maj, sizeof(maj), "%u", major);
	if (minor != DEVCG_ANY)
		snprintf(min, sizeof(min), "%u", minor);
	if (access & DEVCG_ACC_READ)
		acc[n++] = 'r';
	if (access & DEVCG_ACC_WRITE)
		acc[n++] = 'w';
	if (access & DEVCG_ACC_MKNOD)
		acc[n++] = 'm';
	acc[n] = '\0';
	seq_printf(m, "%c %s:%s %s\n", type_to_char(type), maj, min, acc);
}

extern "C" int devcgroup_seq_show(struct seq_file *m, void *v)
{
	(void)v;
	struct dev_cgroup *devcg = css_to_devcgroup(seq_css(m));

	rcu_read_lock();
	/* An allowing group shows the one line that says so, whatever it
	 * refuses. */
	if (devcg->behavior == DEVCG_DEFAULT_ALLOW) {
		show_line(m, DEVCG_DEV_ALL, DEVCG_ANY, DEVCG_ANY, DEVCG_ACC_MASK);
	} else {
		struct dev_exception_item *ex;

		list_for_each_entry_rcu(ex, &devcg->exceptions, list)
			show_line(m, ex->type, ex->major, ex->minor, ex->access);
	}
	rcu_read_unlock();
	return 0;
}

extern "C" int devcgroup_check_permission(short type, u32 major, u32 minor, short access)
{
	bool allowed;

	/* The device programs of the unified hierarchy decide first. */
	if (cgroup_bpf_enabled(CGROUP_DEVICE)) {
		int rc = __cgroup_bpf_check_dev_permission(type, major, minor, access, CGROUP_DEVICE);

		if (rc)
			return rc;
	}
	rcu_read_lock();
	/* Before the cgroup core has set the task up, no group holds it. */
	struct css_set *cset = task_css_set(current);
	struct dev_cgroup *devcg = cset ? css_to_devcgroup(cset->subsys[devices_cgrp_id]) : nullptr;
	if (!devcg)
		allowed = true;
	else if (devcg->behavior == DEVCG_DEFAULT_ALLOW)
		allowed = !match_exception_partial(&devcg->exceptions, type, major, minor, access);
	else
		allowed = match_exception(&devcg->exceptions, type, major, minor, access);
	rcu_read_unlock();
	return allowed ? 0 : -EPERM;
}

/* Lifecycle */

extern "C" struct cgroup_subsys_state *devcgroup_css_alloc(struct cgroup_subsys_state *parent_css)
{
	(void)parent_css;
	struct dev_cgroup *devcg = static_cast<struct dev_cgroup *>(kzalloc(sizeof(*devcg), GFP_KERNEL));

	if (!devcg)
		return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOMEM));
	INIT_LIST_HEAD(&devcg->exceptions);
	devcg->behavior = DEVCG_DEFAULT_NONE;
	return &devcg->css;
}

extern "C" int devcgroup_online(struct cgroup_subsys_state *css)
{
	struct dev_cgroup *devcg = css_to_devcgroup(css);
	struct dev_cgroup *parent = parent_devcgroup(devcg);
	int err = 0;

	mutex_lock(&devcgroup_mutex);
	if (!parent) {
		devcg->behavior = DEVCG_DEFAULT_ALLOW;
	} else {
		err = dev_exceptions_copy(&devcg->exceptions, &parent->exceptions);
		if (!err)
			devcg->behavior = parent->behavior;
	}
	mutex_unlock(&devcgroup_mutex);
	return err;
}

extern "C" void devcgroup_offline(struct cgroup_subsys_state *css)
{
	mutex_lock(&devcgroup_mutex);
	css_to_devcgroup(css)->behavior = DEVCG_DEFAULT_NONE;
	mutex_unlock(&devcgroup_mutex);
}

extern "C" void devcgroup_css_free(struct cgroup_subsys_state *css)
{
	struct dev_cgroup *devcg = css_to_devcgroup(css);

	dev_exceptions_clean(&devcg->exceptions);
	kfree(devcg);
}

static struct cftype dev_cgroup_files[] = {
	{
		.name = "allow",
		.private_ = DEVCG_ALLOW,
		.write = devcgroup_access_write,
	},
	{
		.name = "deny",
		.private_ = DEVCG_DENY,
		.write = devcgroup_access_write,
	},
	{
		.name = "list",
		.private_ = DEVCG_LIST,
		.seq_show = devcgroup_seq_show,
	},
	{},
};

extern "C" {
struct cgroup_subsys devices_cgrp_subsys = {
	.css_alloc = devcgroup_css_alloc,
	.css_online = devcgroup_online,
	.css_offline = devcgroup_offline,
	.css_free = devcgroup_css_free,
	.legacy_cftypes = dev_cgroup_files,
};
}
