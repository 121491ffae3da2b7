// Uevents: telling user space that a kernel object came, went or changed.
//
// An event is a list of KEY=VALUE strings: ACTION, DEVPATH and SUBSYSTEM,
// the caller's extra keys, the keys the object's kset adds, and a SEQNUM
// taken from one system-wide counter. The environment is built here and
// handed to the broadcast (kobject_uevent_net.cpp), which sends it as one
// netlink datagram to the listeners of the uevent socket; until each
// network namespace has one, that is the initial namespace's.
//
// The same code serves the "uevent" file of devices: a write of an action
// word (optionally a UUID and KEY=VALUE arguments) sends a synthetic event.
#define pr_fmt(fmt) "kobject: " fmt

#include <korvu/bug.h>
#include <korvu/ctype.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/kobject.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/uuid.h>

extern "C" {

atomic64_t uevent_seqnum;

/* Indexed by enum kobject_action. */
const char *const kobject_actions[8] = {
	"add", "remove", "change", "move", "online", "offline", "bind", "unbind",
};

} // extern "C"

namespace {

constexpr size_t kNumActions = sizeof(kobject_actions) / sizeof(kobject_actions[0]);
static_assert(kNumActions == KOBJ_UNBIND + 1);
constexpr char kModalias[] = "MODALIAS=";
constexpr size_t kModaliasLen = sizeof(kModalias) - 1;

// Drops a trailing newline or NUL, as written by echo or a C string.
size_t strip_one_terminator(const char *buf, size_t count)
{
	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	return count;
}

// The action named by the first field of buf; *args and *args_len get the
// text after the first space, if any.
int kobject_action_type(const char *buf, size_t count, enum kobject_action *type,
			const char **args, size_t *args_len)
{
	count = strip_one_terminator(buf, count);
	if (!count)
		return -EINVAL;

	const char *args_start = strnchr(buf, count, ' ');
	size_t count_first = args_start ? (size_t)(args_start - buf) : count;
	if (args_start) {
		*args = args_start + 1;
		*args_len = count - count_first - 1;
	}

	for (size_t action = 0; action < kNumActions; action++) {
		const char *word = kobject_actions[action];
		if (strncmp(word, buf, count_first) == 0 && word[count_first] == '\0') {
			*type = static_cast<enum kobject_action>(action);
			return 0;
		}
	}
	return -EINVAL;
}

// Runs of letters and digits only: no key or value may smuggle in '=' or
// other separators.
const char *skip_alnum(const char *p, const char *end)
{
	while (p < end && isalnum(*p))
		p++;
	return p;
}

// "UUID[ KEY=VALUE]..." into SYNTH_UUID and SYNTH_ARG_KEY keys of env.
int kobject_action_args(const char *buf, size_t count, struct kobj_uevent_env *env)
{
	if (!count || count < UUID_STRING_LEN || !uuid_is_valid(buf))
		return -EINVAL;
	if (add_uevent_var(env, "SYNTH_UUID=%.*s", UUID_STRING_LEN, buf))
		return -EINVAL;

	const char *next = buf + UUID_STRING_LEN;
	const char *end = buf + count;
	while (next < end) {
		if (*next++ != ' ')
			return -EINVAL;
		const char *key = next;
		next = skip_alnum(next, end);
		if (next == key || next >= end || *next != '=')
			return -EINVAL;
		int key_len = (int)(next - key);
		const char *val = ++next;
		next = skip_alnum(next, end);
		if (next == val || (next < end && *next != ' '))
			return -EINVAL;
		if (add_uevent_var(env, "SYNTH_ARG_%.*s=%.*s", key_len, key, (int)(next - val), val))
			return -EINVAL;
	}
	return 0;
}

// Module aliases describe what a driver could bind; an unbind event must
// not make user space load a driver for the device again.
void zap_modalias_env(struct kobj_uevent_env *env)
{
	for (int i = 0; i < env->envp_idx;) {
		if (strncmp(env->envp[i], kModalias, kModaliasLen)) {
			i++;
			continue;
		}
		size_t len = strlen(env->envp[i]) + 1;
		if (i != env->envp_idx - 1) {
			char *tail = env->envp[i + 1];
			memmove(env->envp[i], tail, env->buf + env->buflen - tail);
			for (int j = i; j < env->envp_idx - 1; j++)
				env->envp[j] = env->envp[j + 1] - len;
		}
		env->envp_idx--;
		env->buflen -= (int)len;
		env->envp[env->envp_idx] = nullptr;
	}
}

// The kset whose rules apply to kobj: its own, else its nearest ancestor's.
struct kset *uevent_kset(struct kobject *kobj)
{
	for (struct kobject *top = kobj; top; top = top->parent)
		if (top->kset)
			return top->kset;
	return nullptr;
}

} // namespace

extern "C" {

int kobject_synth_uevent(struct kobject *kobj, const char *buf, size_t count)
{
	enum kobject_action action;
	const char *action_args = nullptr;
	size_t args_len = 0;
	const char *msg = nullptr;
	struct kobj_uevent_env *env = nullptr;

	int r = kobject_action_type(buf, count, &action, &action_args, &args_len);
	if (r) {
		msg = "unknown uevent action string";
		goto out;
	}

	if (!action_args) {
		char synth_uuid[] = "SYNTH_UUID=0";
		char *envp[] = {synth_uuid, nullptr};
		r = kobject_uevent_env(kobj, action, envp);
		goto out;
	}

	env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(*env), GFP_KERNEL));
	if (!env) {
		r = -ENOMEM;
		goto out;
	}
	r = kobject_action_args(action_args, strip_one_terminator(action_args, args_len), env);
	if (r == -EINVAL) {
		msg = "incorrect uevent action arguments";
		goto out;
	}
	// The extra keys are passed as a NULL-terminated array: a full table
	// has no room for the terminator (and no room for the fixed keys).
	if (env->envp_idx >= UEVENT_NUM_ENVP) {
		r = -ENOMEM;
		goto out;
	}
	r = kobject_uevent_env(kobj, action, env->envp);

out:
	if (r) {
		char *devpath = kobject_get_path(kobj, GFP_KERNEL);
		printk(KERN_WARNING "synth uevent: %s: %s\n", devpath ? devpath : "unknown device",
			msg ? msg : "failed to send uevent");
		kfree(devpath);
	}
	kfree(env);
	return r;
}

int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp_ext[])
{
	const char *action_string = kobject_actions[action];
	struct kobject *top_kobj;
	struct kset *kset;
	const struct kset_uevent_ops *uevent_ops;
	const char *subsystem;
	struct kobj_uevent_env *env = nullptr;
	char *devpath = nullptr;
	int retval = 0;

	// Whatever the outcome, the owner's deletion must not try again.
	if (action == KOBJ_REMOVE)
		kobj->state_remove_uevent_sent = 1;

	pr_debug("'%s' (%p): %s\n", kobject_name(kobj), kobj, __func__);

	kset = uevent_kset(kobj);
	if (!kset) {
		pr_debug("'%s' (%p): %s: attempted to send uevent without kset!\n",
			 kobject_name(kobj), kobj, __func__);
		return -EINVAL;
	}
	top_kobj = &kset->kobj;
	uevent_ops = kset->uevent_ops;

	if (kobj->uevent_suppress) {
		pr_debug("'%s' (%p): %s: uevent_suppress caused the event to drop!\n",
			 kobject_name(kobj), kobj, __func__);
		return 0;
	}
	if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kobj)) {
		pr_debug("'%s' (%p): %s: filter function caused the event to drop!\n",
			 kobject_name(kobj), kobj, __func__);
		return 0;
	}

	if (uevent_ops && uevent_ops->name)
		subsystem = uevent_ops->name(kobj);
	else
		subsystem = kobject_name(top_kobj);
	if (!subsystem) {
		pr_debug("'%s' (%p): %s: unset subsystem caused the event to drop!\n",
			 kobject_name(kobj), kobj, __func__);
		return 0;
	}

	env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(*env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;

	devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath) {
		retval = -ENOENT;
		goto exit;
	}

	retval = add_uevent_var(env, "ACTION=%s", action_string);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "DEVPATH=%s", devpath);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
	if (retval)
		goto exit;
	for (int i = 0; envp_ext && envp_ext[i]; i++) {
		retval = add_uevent_var(env, "%s", envp_ext[i]);
		if (retval)
			goto exit;
	}

	if (uevent_ops && uevent_ops->uevent) {
		retval = uevent_ops->uevent(kobj, env);
		if (retval) {
			pr_debug("'%s' (%p): %s: uevent() returned %d\n", kobject_name(kobj), kobj,
				 __func__, retval);
			goto exit;
		}
	}

	switch (action) {
	case KOBJ_ADD:
		// Deletion owes listeners a "remove" from now on.
		kobj->state_add_uevent_sent = 1;
		break;
	case KOBJ_UNBIND:
		zap_modalias_env(env);
		break;
	default:
		break;
	}

	retval = add_uevent_var(env, "SEQNUM=%llu",
				(unsigned long long)atomic64_inc_return(&uevent_seqnum));
	if (retval)
		goto exit;

	retval = kobject_uevent_net_broadcast(kobj, env, action_string, devpath);

exit:
	kfree(devpath);
	kfree(env);
	return retval;
}

int kobject_uevent(struct kobject *kobj, enum kobject_action action)
{
	return kobject_uevent_env(kobj, action, nullptr);
}

int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...)
{
	if (env->envp_idx >= UEVENT_NUM_ENVP) {
		WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
		return -ENOMEM;
	}

	int space = (int)sizeof(env->buf) - env->buflen;
	va_list args;
	va_start(args, format);
	int len = vsnprintf(&env->buf[env->buflen], space, format, args);
	va_end(args);

	if (len >= space) {
		// The truncated key lies past buflen, outside the event.
		WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
		return -ENOMEM;
	}

	env->envp[env->envp_idx++] = &env->buf[env->buflen];
	env->buflen += len + 1;
	return 0;
}

} // extern "C"
