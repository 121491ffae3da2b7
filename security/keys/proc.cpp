// /proc/keys, /proc/key-users and the "kernel/keys" sysctls.
//
// Both files list only what belongs to users visible in the opener's user
// namespace; /proc/keys only the keys the opener may view. Each holds its
// tree's spin lock from start to stop, so the show functions never sleep.
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs_file.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/panic.h>
#include <korvu/proc_fs.h>
#include <korvu/seq_file.h>
#include <korvu/sysctl.h>
#include <korvu/timekeeping.h>
#include <korvu/user_namespace.h>

#include "internal.h"

extern "C" {

// Prints one row per key and one per quota record through seq_file, and registers the limits and
// delays that can be tuned. For each listing, start takes the lock and finds the first visible
// node, show and next alternate, and stop releases the lock. Visibility and permissions are judged
// by the credentials stored when the file was opened, not by those of the reading task. The keys
// listing uses serial numbers as file positions, while the users listing counts visible records.
static const struct cred *seq_opener_cred(struct seq_file *m) { return m->file->f_cred; }

static struct user_namespace *seq_opener_ns(struct seq_file *m) { return seq_opener_cred(m)->user_ns; }

/* The first key at or after n whose owner the opener can see. */
static struct key *find_visible_key(struct seq_file *m, struct rb_node *n)
{
	struct user_namespace *ns = seq_opener_ns(m);

	for (; n; n = rb_next(n)) {
		struct key *key = rb_entry(n, struct key, serial_node);

		// Visibility goes by the uid of the key's quota record, not by key->uid, so the uid
		// printed in the row may have no mapping here and is converted with the munged helper.
		if (kuid_has_mapping(ns, key->user->uid))
			return key;
	}
	return nullptr;
}

/* The first node with a serial not below id. */
static struct rb_node *key_serial_lower_bound(key_serial_t id)
{
	struct rb_node *n = key_serial_tree.rb_node, *best = nullptr;

	while (n) {
		struct key *key = rb_entry(n, struct key, serial_node);

		if (id < key->serial) {
			// This node qualifies, but a smaller one may lie to its left. With 20 at the root, 10
			// and 30 below it and id 15, best becomes 20, the walk tries 10, runs off its right
			// side and returns 20.
			best = n;
			n = n->rb_left;
		} else if (id > key->serial) {
			n = n->rb_right;
		} else {
			return n;
		}
	}
	return best;
}

static void *proc_keys_start(struct seq_file *m, loff_t *_pos)
{
	struct key *key;

	// Taken before any early return because seq_file calls stop even when start returns null, and
	// stop always unlocks.
	spin_lock(&key_serial_lock);
	// Serials are ints, so a larger position can match no key and would be mangled by the cast
	// below.
	if (*_pos > INT_MAX)
		return nullptr;
	// Resuming by serial works even if the key at the saved position has gone since the last read:
	// the walk goes on from the next higher one.
	key = find_visible_key(m, key_serial_lower_bound((key_serial_t)*_pos));
	if (!key)
		return nullptr;
	*_pos = key->serial;
	return &key->serial_node;
}

static void *proc_keys_next(struct seq_file *m, void *v, loff_t *_pos)
{
	// At the end the position still moves one past the last serial. If that was 40, the next start
	// looks from 41 and finds nothing, instead of printing key 40 again.
	struct key *key = find_visible_key(m, rb_next((struct rb_node *)v));

	if (key)
		*_pos = key->serial;
	else
		(*_pos)++;
	return key ? &key->serial_node : nullptr;
}

static void proc_keys_stop(struct seq_file *m, void *v) { spin_unlock(&key_serial_lock); }

/* The timeout column: "perm", "expd" or the time left, rounded down. */
static void key_timeout_text(char *buf, size_t len, time64_t expiry, time64_t now)
{
	u64 t;

	if (expiry == KEY_TIME_NEVER) {
		snprintf(buf, len, "perm");
		return;
	}
	// An expiry equal to now already counts as expired, as in key_validate, and the subtraction
	// below can't go negative.
	if (now >= expiry) {
		snprintf(buf, len, "expd");
		return;
	}
	t = expiry - now;
	// Each unit is used until the next larger one reaches 1: 3599 seconds gives "59m" and 90000
	// gives "1d". Even the largest signed 64-bit span is 14 digits of weeks, which with the letter
	// and terminator just fills the caller's 16 bytes.
	if (t < 60)
		snprintf(buf, len, "%llus", (unsigned long long)t);
	else if (t < 60 * 60)
		snprintf(buf, len, "%llum", (unsigned long long)(t / 60));
	else if (t < 60 * 60 * 24)
		snprintf(buf, len, "%lluh", (unsigned long long)(t / (60 * 60)));
	else if (t < 60 * 60 * 24 * 7)
		snprintf(buf, len, "%llud", (unsigned long long)(t / (60 * 60 * 24)));
	else
		snprintf(buf, len, "%lluw", (unsigned long long)(t / (60 * 60 * 24 * 7)));
}

static int proc_keys_show(struct seq_file *m, void *v)
{
	struct key *key = rb_entry((struct rb_node *)v, struct key, serial_node);
	const struct cred *cred = seq_opener_cred(m);
	struct keyring_search_context ctx = {};
	key_ref_t key_ref, skey_ref;
	unsigned long flags;
	char xbuf[16];
	short state;
	int rc;

	// The search starts from the key's own index and compares against this very key through
	// raw_data, so it asks whether the opener's keyrings lead to it.
	ctx.index_key = key->index_key;
	ctx.cred = cred;
	ctx.match_data.cmp = lookup_user_key_possessed;
	ctx.match_data.raw_data = key;
	ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
	ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_RECURSE;

	key_ref = make_key_ref(key, false);

	/* Only a key whose possessor may view it can gain by possession. */
	if (key->perm & KEY_POS_VIEW) {
		rcu_read_lock();
		skey_ref = search_cred_keyrings_rcu(&ctx);
		rcu_read_unlock();
		if (!IS_ERR(skey_ref)) {
			// Only the fact that the search succeeded matters. Its reference is dropped and
			// key_ref is rebuilt as possessed, which makes key_task_permission add the possessor
			// byte.
			key_ref_put(skey_ref);
			key_ref = make_key_ref(key, true);
		}
	}

	// Returning 0 without printing leaves the key out of the listing while the iteration carries
	// on; an error would reach the reader instead.
	rc = key_task_permission(key_ref, cred, KEY_NEED_VIEW);
	if (rc < 0)
		return 0;

	key_timeout_text(xbuf, sizeof(xbuf), READ_ONCE(key->expiry), ktime_get_real_seconds());
	state = key_read_state(key);
	// One snapshot serves all the flag letters, so they agree with each other even if the flags
	// change meanwhile.
	flags = READ_ONCE(key->flags);

#define showflag(FLAGS, LETTER, FLAG) ((FLAGS & (1UL << FLAG)) ? LETTER : '-')
	rcu_read_lock();
	// A negative state shows both 'I' and 'N', since it differs from uninstantiated too. The type
	// name is padded or cut to nine characters.
	seq_printf(m, "%08x %c%c%c%c%c%c%c %5d %4s %08x %5d %5d %-9.9s ", key->serial,
		   state != KEY_IS_UNINSTANTIATED ? 'I' : '-', showflag(flags, 'R', KEY_FLAG_REVOKED),
		   showflag(flags, 'D', KEY_FLAG_DEAD), showflag(flags, 'Q', KEY_FLAG_IN_QUOTA),
		   showflag(flags, 'U', KEY_FLAG_USER_CONSTRUCT), state < 0 ? 'N' : '-',
		   showflag(flags, 'i', KEY_FLAG_INVALIDATED), refcount_read(&key->usage), xbuf, key->perm,
		   from_kuid_munged(seq_opener_ns(m), key->uid), from_kgid_munged(seq_opener_ns(m), key->gid),
		   key->type->name);
#undef showflag
	if (key->type->describe)
		key->type->describe(key, m);
	seq_putc(m, '\n');
	rcu_read_unlock();
	return 0;
}

static const struct seq_operations proc_keys_ops = {
	.start = proc_keys_start,
	.stop = proc_keys_stop,
	.next = proc_keys_next,
	.show = proc_keys_show,
};

/* The first visible quota record at or after n. */
static struct rb_node *find_visible_user(struct seq_file *m, struct rb_node *n)
{
	struct user_namespace *ns = seq_opener_ns(m);

	// The null test comes first, so running off the end of the tree returns null rather than
	// reading a record.
	while (n && !kuid_has_mapping(ns, rb_entry(n, struct key_user, node)->uid))
		n = rb_next(n);
	return n;
}

static void *proc_key_users_start(struct seq_file *m, loff_t *_pos)
{
	struct rb_node *n;
	loff_t pos = *_pos;

	spin_lock(&key_user_lock);
	n = find_visible_user(m, rb_first(&key_user_tree));
	// The position counts visible records only: with position 2 the first two the opener can see
	// are passed over, and hidden ones in between cost nothing.
	while (pos > 0 && n) {
		pos--;
		n = find_visible_user(m, rb_next(n));
	}
	return n;
}

static void *proc_key_users_next(struct seq_file *m, void *v, loff_t *_pos)
{
	(*_pos)++;
	return find_visible_user(m, rb_next((struct rb_node *)v));
}

static void proc_key_users_stop(struct seq_file *m, void *v) { spin_unlock(&key_user_lock); }

static int proc_key_users_show(struct seq_file *m, void *v)
{
	struct key_user *user = rb_entry((struct rb_node *)v, struct key_user, node);

	// After the uid and usage count come total over instantiated keys, then keys and bytes
	// charged, each against the limit for that uid.
	seq_printf(m, "%5u: %5d %d/%d %d/%d %d/%d\n", from_kuid_munged(seq_opener_ns(m), user->uid),
		   refcount_read(&user->usage), atomic_read(&user->nkeys), atomic_read(&user->nikeys), user->qnkeys,
		   key_quota_limit_keys(user->uid), user->qnbytes, key_quota_limit_bytes(user->uid));
	return 0;
}

static const struct seq_operations proc_key_users_ops = {
	.start = proc_key_users_start,
	.stop = proc_key_users_stop,
	.next = proc_key_users_next,
	.show = proc_key_users_show,
};

static int __init key_proc_init(void)
{
	// Failure to create either entry stops the boot, so nothing later has to cope with one being
	// absent.
	if (!proc_create_seq("keys", 0, nullptr, &proc_keys_ops))
		panic("Cannot create /proc/keys\n");
	if (!proc_create_seq("key-users", 0, nullptr, &proc_key_users_ops))
		panic("Cannot create /proc/key-users\n");
	return 0;
}
device_initcall(key_proc_init);

// The variables are unsigned but go through an int handler, so the upper bound of INT_MAX keeps
// them in the range both types share. The quota limits must be at least 1, while the two times
// accept 0.
static const struct ctl_table key_sysctls[] = {
	{
		.procname = "maxkeys",
		.data = &key_quota_maxkeys,
		.maxlen = sizeof(unsigned),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = (void *)SYSCTL_ONE,
		.extra2 = (void *)SYSCTL_INT_MAX,
	},
	{
		.procname = "maxbytes",
		.data = &key_quota_maxbytes,
		.maxlen = sizeof(unsigned),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = (void *)SYSCTL_ONE,
		.extra2 = (void *)SYSCTL_INT_MAX,
	},
	{
		.procname = "root_maxkeys",
		.data = &key_quota_root_maxkeys,
		.maxlen = sizeof(unsigned),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = (void *)SYSCTL_ONE,
		.extra2 = (void *)SYSCTL_INT_MAX,
	},
	{
		.procname = "root_maxbytes",
		.data = &key_quota_root_maxbytes,
		.maxlen = sizeof(unsigned),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = (void *)SYSCTL_ONE,
		.extra2 = (void *)SYSCTL_INT_MAX,
	},
	{
		.procname = "gc_delay",
		.data = &key_gc_delay,
		.maxlen = sizeof(unsigned),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = (void *)SYSCTL_ZERO,
		.extra2 = (void *)SYSCTL_INT_MAX,
	},
	{
		.procname = "persistent_keyring_expiry",
		.data = &persistent_keyring_expiry,
		.maxlen = sizeof(unsigned),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = (void *)SYSCTL_ZERO,
		.extra2 = (void *)SYSCTL_INT_MAX,
	},
};

static int __init init_security_keys_sysctls(void)
{
	register_sysctl_init("kernel/keys", key_sysctls);
	return 0;
}
early_initcall(init_security_keys_sysctls);

} // extern "C"
