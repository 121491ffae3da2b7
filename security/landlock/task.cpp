// Landlock's scopes and tracing limits: a restricted task may trace only
// tasks of its own domain or of domains nested in it, and, where its
// layers ask, may signal or reach abstract Unix sockets only inside them.
#include <korvu/af_unix.h>
#include <korvu/bug.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/hvk_hooks.h>
#include <korvu/kernel.h>
#include <korvu/net.h>
#include <korvu/pid.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sock.h>

#include "landlock.h"

static const struct access_masks unix_scope = {.fs = 0, .net = 0, .scope = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET};
static const struct access_masks signal_scope = {.fs = 0, .net = 0, .scope = LANDLOCK_SCOPE_SIGNAL};

static const struct landlock_ruleset *cred_domain(const struct cred *cred)
{
	if (!landlock_initialized || !cred || !cred->security)
		return nullptr;
	return landlock_cred(cred)->domain;
}

/* Whether parent's hierarchy node is met walking up from child's. */
static bool is_ancestor_or_self(const struct landlock_ruleset *const parent, const struct landlock_ruleset *const child)
{
	if (!parent)
		return true;
	if (!child)
		return false;
	for (const struct landlock_hierarchy *node = child->hierarchy; node; node = node->parent)
		if (node == parent->hierarchy)
			return true;
	return false;
}

/* The tracer's domain must hold the tracee's. */
static int task_ptrace(const struct task_struct *const parent, const struct task_struct *const child)
{
	rcu_read_lock();
	bool ok = is_ancestor_or_self(cred_domain(__task_cred(parent)), cred_domain(__task_cred(child)));
	rcu_read_unlock();
	return ok ? 0 : -EPERM;
}

static int hook_ptrace_access_check(struct task_struct *const child, const unsigned int mode)
{
	(void)mode;
	if (!cred_domain(current_cred()))
		return 0;
	return task_ptrace(current, child);
}

static int hook_ptrace_traceme(struct task_struct *const parent)
{
	rcu_read_lock();
	bool restricted = cred_domain(__task_cred(parent));
	rcu_read_unlock();
	if (!restricted)
		return 0;
	return task_ptrace(parent, current);
}

extern "C" bool domain_is_scoped(const struct landlock_ruleset *const client,
				 const struct landlock_ruleset *const server, const access_mask_t scope)
{
	if (WARN_ON_ONCE(!client))
		return false;
	int client_layer = (int)client->num_layers - 1;
	int server_layer = server ? (int)server->num_layers - 1 : -1;
	const struct landlock_hierarchy *client_node = client->hierarchy;
	const struct landlock_hierarchy *server_node = server ? server->hierarchy : nullptr;

	/* The client's own layers beyond the server's depth: the server is
	 * outside each of them. */
	for (; client_layer > server_layer; client_layer--) {
		if (client->access_masks[client_layer].scope & scope)
			return true;
		client_node = client_node->parent;
	}
	for (; server_layer > client_layer; server_layer--)
		server_node = server_node->parent;
	/* Same depth: a scoping layer decides by whether the node is shared. */
	for (; client_layer >= 0; client_layer--) {
		if (client->access_masks[client_layer].scope & scope)
			return client_node != server_node;
		client_node = client_node->parent;
		server_node = server_node->parent;
	}
	return false;
}

static bool has_abstract_address(struct sock *const sock)
{
	struct unix_address *addr = unix_sk(sock)->addr;

	return addr && addr->len >= (int)offsetof(struct sockaddr_un, sun_path) + 1 && addr->name->sun_path[0] == '\0';
}

/* The domain of the credentials the socket's file was opened with. */
static const struct landlock_ruleset *sock_domain(struct sock *const sk)
{
	if (!sk->sk_socket || !sk->sk_socket->file)
		return nullptr;
	return cred_domain(sk->sk_socket->file->f_cred);
}

static bool sock_is_scoped(struct sock *const other, const struct landlock_ruleset *const dom)
{
	return has_abstract_address(other) &&
	       domain_is_scoped(dom, sock_domain(other), LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET);
}

static int hook_unix_stream_connect(struct sock *const sock, struct sock *const other, struct sock *const newsk)
{
	(void)sock;
	(void)newsk;
	const struct landlock_ruleset *dom = landlock_cred_domain(current_cred(), unix_scope);

	if (!dom)
		return 0;
	return sock_is_scoped(other, dom) ? -EPERM : 0;
}

static int hook_unix_may_send(struct socket *const sock, struct socket *const other)
{
	const struct landlock_ruleset *dom = landlock_cred_domain(current_cred(), unix_scope);

	if (!dom)
		return 0;
	/* A datagram to the socket this one is connected to was allowed
	 * when it connected. */
	if (unix_peer(sock->sk) == other->sk)
		return 0;
	return sock_is_scoped(other->sk, dom) ? -EPERM : 0;
}

static int hook_task_kill(struct task_struct *const p, struct kernel_siginfo *const info, const int sig,
			  const struct cred *cred)
{
	(void)info;
	(void)sig;
	const struct landlock_ruleset *dom;

	if (cred) {
		dom = landlock_cred_domain(cred, signal_scope);
	} else {
		/* A task can always signal its own threads. */
		if (same_thread_group(p, current))
			return 0;
		dom = landlock_cred_domain(current_cred(), signal_scope);
	}
	if (!dom)
		return 0;
	rcu_read_lock();
	bool scoped = domain_is_scoped(dom, cred_domain(__task_cred(p)), LANDLOCK_SCOPE_SIGNAL);
	rcu_read_unlock();
	return scoped ? -EPERM : 0;
}

static int hook_file_send_sigiotask(struct task_struct *tsk, struct fown_struct *fown, int signum)
{
	(void)signum;
	struct landlock_file_security *file_sec = fown->file ? landlock_file(fown->file) : nullptr;

	if (!file_sec || !file_sec->fown_subject.domain)
		return 0;
	/* The owner that set it: never checked. */
	if (file_sec->fown_tg == task_tgid(tsk))
		return 0;
	rcu_read_lock();
	bool scoped =
		domain_is_scoped(file_sec->fown_subject.domain, cred_domain(__task_cred(tsk)), LANDLOCK_SCOPE_SIGNAL);
	rcu_read_unlock();
	return scoped ? -EPERM : 0;
}

static struct security_hook_list landlock_task_hooks[] = {
	HVK_HOOK_INIT(ptrace_access_check, hook_ptrace_access_check),
	HVK_HOOK_INIT(ptrace_traceme, hook_ptrace_traceme),
	HVK_HOOK_INIT(unix_stream_connect, hook_unix_stream_connect),
	HVK_HOOK_INIT(unix_may_send, hook_unix_may_send),
	HVK_HOOK_INIT(task_kill, hook_task_kill),
	HVK_HOOK_INIT(file_send_sigiotask, hook_file_send_sigiotask),
};

extern "C" void landlock_add_task_hooks(void)
{
	security_add_hooks(landlock_task_hooks, ARRAY_SIZE(landlock_task_hooks), &landlock_hvkid);
}
