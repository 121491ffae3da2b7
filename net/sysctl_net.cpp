/* The per-namespace sysctl tables under /proc/sys/net.
 *
 * Every namespace owns a set of tables (net->sysctls) attached to one root,
 * net_sysctl_root; the sysctl core asks the root which set the looking
 * task sees, what the permission bits are and who owns the files. The
 * directory "net" itself is an empty table of the global tree, so that it
 * exists in every view even where no networking table was registered.
 *
 * Tables are registered and unregistered under the sysctl core's own
 * serialisation; the callbacks only read the current task's namespace. */
#include <arch/sections.h>
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/net_namespace.h>
#include <korvu/nsproxy.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sysctl.h>
#include <korvu/user_namespace.h>

static struct ctl_table_set *net_ctl_header_lookup(struct ctl_table_root *root);
static void net_ctl_set_ownership(struct ctl_table_header *head, kuid_t *uid, kgid_t *gid);
static int net_ctl_permissions(struct ctl_table_header *head, const struct ctl_table *table);

static struct ctl_table_root net_sysctl_root = {
	.default_set = {},
	.lookup = net_ctl_header_lookup,
	.set_ownership = net_ctl_set_ownership,
	.permissions = net_ctl_permissions,
};

static struct ctl_table_header *net_header;

static struct net *sysctls_net(struct ctl_table_set *set) { return container_of(set, struct net, sysctls); }

static struct ctl_table_set *net_ctl_header_lookup(struct ctl_table_root *root)
{
	return &current_net()->sysctls;
}

static int is_seen(struct ctl_table_set *set) { return &current_net()->sysctls == set; }

/* An administrator of the namespace gets the owner's bits for everyone:
 * the files belong to the namespace's root, who may not be global root. */
static int net_ctl_permissions(struct ctl_table_header *head, const struct ctl_table *table)
{
	struct net *net = sysctls_net(head->set);

	if (ns_capable_noaudit(net->user_ns, CAP_NET_ADMIN)) {
		int mode = (table->mode >> 6) & 7;
		return (mode << 6) | (mode << 3) | mode;
	}
	return table->mode;
}

static void net_ctl_set_ownership(struct ctl_table_header *head, kuid_t *uid, kgid_t *gid)
{
	struct net *net = sysctls_net(head->set);
	kuid_t ns_root_uid = make_kuid(net->user_ns, 0);
	kgid_t ns_root_gid = make_kgid(net->user_ns, 0);

	if (uid_valid(ns_root_uid))
		*uid = ns_root_uid;
	if (gid_valid(ns_root_gid))
		*gid = ns_root_gid;
}

static int sysctl_net_init(struct net *net)
{
	setup_sysctl_set(&net->sysctls, &net_sysctl_root, is_seen);
	return 0;
}

static void sysctl_net_exit(struct net *net) { retire_sysctl_set(&net->sysctls); }

static struct pernet_operations sysctl_pernet_ops = {
	.list = {},
	.init = sysctl_net_init,
	.pre_exit = nullptr,
	.exit = sysctl_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

/* A table copied for another namespace must not write global data: the
 * namespace would change every namespace's setting. There is no module
 * loader, so global data can only be the image's own. */
static void ensure_safe_net_sysctl(struct net *net, const char *path, struct ctl_table *table,
				   size_t table_size)
{
	pr_debug("Registering net sysctl (net %p): %s\n", net, path);
	for (size_t i = 0; i < table_size; i++) {
		struct ctl_table *ent = &table[i];

		pr_debug("  procname=%s mode=%o proc_handler=%ps data=%p\n", ent->procname, ent->mode,
			 ent->proc_handler, ent->data);
		if (!(ent->mode & 0222)) {
			pr_debug("    Not writable by anyone\n");
			continue;
		}
		if (!is_kernel_core_data((unsigned long)ent->data))
			continue;
		WARN(1, "sysctl %s/%s: data points to %s global data: %ps\n", path, ent->procname, "kernel",
		     ent->data);
		ent->mode &= ~0222;
	}
}

extern "C" {

struct ctl_table_header *register_net_sysctl_sz(struct net *net, const char *path, struct ctl_table *table,
						size_t table_size)
{
	if (!net_eq(net, &init_net))
		ensure_safe_net_sysctl(net, path, table, table_size);
	return __register_sysctl_table(&net->sysctls, path, table, table_size);
}

void unregister_net_sysctl_table(struct ctl_table_header *header) { unregister_sysctl_table(header); }

int net_sysctl_init(void)
{
	int ret;

	net_header = register_sysctl_sz("net", nullptr, 0);
	if (!net_header)
		return -ENOMEM;
	ret = register_pernet_subsys(&sysctl_pernet_ops);
	if (ret) {
		unregister_sysctl_table(net_header);
		net_header = nullptr;
	}
	return ret;
}

} // extern "C"
