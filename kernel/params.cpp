// Kernel parameters: splitting a command line into name=value words and
// applying each to its parameter through the parameter type's operations.
#include <korvu/export.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/list.h>
#include <korvu/module.h>
#include <korvu/moduleparam.h>
#include <korvu/mutex.h>
#include <korvu/panic.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

// Text values reach their variables through tables of set, get and free operations. parse_args
// takes one word at a time, parse_one finds the parameter by name and calls its set operation
// under the owning mutex, and that operation converts the text and stores it through the parameter
// record. The get operations turn the value back into a line of text. Strings are kept as copies
// on a list with its own spinlock, so that replacing a value or destroying a module's parameters
// frees just the copies made here. Arrays reuse the element type's operations, one element after
// another.
#define MAX_CHARP_LEN 1024
// The get operations are given no buffer size: a caller must hand them a buffer of this many
// bytes.
#define PARAM_GET_BUF 4096

namespace {

/* Serialises set and get of the built-in parameters. */
DEFINE_MUTEX(param_lock);

/* The copies made for "charp" parameters, so that they can be freed. */
struct kmalloced_param {
	struct list_head list;
	char val[];
};
LIST_HEAD(kmalloced_params);
DEFINE_SPINLOCK(kmalloced_params_lock);

// Returns the text area behind the list header, not the start of the block, so the result must be
// released through maybe_kfree_parameter and never by kfree directly. The size has to include the
// terminating NUL.
void *kmalloc_parameter(unsigned int size)
{
	struct kmalloced_param *p = (struct kmalloced_param *)kmalloc(sizeof(*p) + size, GFP_KERNEL);

	if (!p)
		return nullptr;
	// Taken only after the allocation, because GFP_KERNEL may sleep and a spinlock holder must
	// not.
	Guard<spinlock_t> guard(&kmalloced_params_lock);
	list_add(&p->list, &kmalloced_params);
	return p->val;
}

/* Frees a copy made above; anything else is left alone. */
void maybe_kfree_parameter(void *param)
{
	struct kmalloced_param *p;

	spin_lock(&kmalloced_params_lock);
	list_for_each_entry(p, &kmalloced_params, list) {
		// Copies are recognised by address, not by content. A null pointer or a string literal
		// used as a default matches no entry and is left as it is.
		if (p->val == param) {
			list_del(&p->list);
			spin_unlock(&kmalloced_params_lock);
			kfree(p);
			return;
		}
	}
	spin_unlock(&kmalloced_params_lock);
}

char dash2underscore(char c) { return c == '-' ? '_' : c; }

// The first parameter whose name matches decides the result; later entries and the unknown handler
// are then not consulted.
int parse_one(char *param, char *val, const char *doing, const struct kernel_param *params,
	      unsigned int num_params, s16 min_level, s16 max_level, void *arg, parse_unknown_fn handle_unknown)
{
	for (unsigned int i = 0; i < num_params; i++) {
		if (!parameq(param, params[i].name))
			continue;
		// A known parameter of another level counts as success without being set, so one command
		// line can be parsed several times, each pass applying its own range of levels.
		if (params[i].level < min_level || params[i].level > max_level)
			return 0;
		/* A bare name needs a type that accepts one. */
		if (!val && !(params[i].ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
			return -EINVAL;

		int err;
		// Held across the check and the set operation, so array elements and string pointers do
		// not change under a reader that takes the same lock.
		kernel_param_lock(params[i].mod);
		if (param_check_unsafe(&params[i]))
			err = params[i].ops->set(val, &params[i]);
		else
			err = -EPERM;
		kernel_param_unlock(params[i].mod);
		return err;
	}

	if (handle_unknown)
		return handle_unknown(param, val, doing, arg);
	return -ENOENT;
}

} // namespace

extern "C" {

// Compares exactly n characters and does not stop at a NUL, so both strings must be readable up to
// the first difference or to n.
bool parameqn(const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (dash2underscore(a[i]) != dash2underscore(b[i]))
			return false;
	}
	return true;
}

// The added 1 brings the terminator into the comparison: "panic-print" equals "panic_print", but
// "panic" does not, as its NUL meets the underscore.
bool parameq(const char *a, const char *b) { return parameqn(a, b, strlen(a) + 1); }

/* A module's parameters have the module's own lock, the image's the
 * global one. */
static struct mutex *kparam_mutex(struct module *mod) { return mod ? &mod->param_lock : &param_lock; }

void kernel_param_lock(struct module *mod) { mutex_lock(kparam_mutex(mod)); }

void kernel_param_unlock(struct module *mod) { mutex_unlock(kparam_mutex(mod)); }

bool param_check_unsafe(const struct kernel_param *kp)
{
	/* Hardware parameters are refused under lockdown once the security
	 * modules exist; nothing is locked down before. */
	if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
		// The taint is set before the value is parsed, so it stays even if the set operation then
		// refuses the value. If panic_on_taint covers TAINT_USER, add_taint panics here and the
		// option is never applied.
		pr_notice("Setting dangerous option %s - tainting kernel\n", kp->name);
		add_taint(TAINT_USER, LOCKDEP_STILL_OK);
	}
	return true;
}

// Returns null when all words were consumed without error, the text after "--" when that word was
// met, or an error pointer. A bad word does not stop the parsing: the rest is still applied, and
// the last error is the one returned, even in place of the text after "--".
char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned int num,
		 s16 min_level, s16 max_level, void *arg, parse_unknown_fn unknown)
{
	char *param, *val, *err = nullptr;

	args = skip_spaces(args);

	while (*args) {
		// Sampled for each word, so that the warning names the very option whose set operation
		// turned interrupts on.
		bool irq_was_disabled = irqs_disabled();
		int ret;

		args = next_arg(args, &param, &val);
		/* A word of two dashes alone ends the parameters. */
		if (!val && strcmp(param, "--") == 0)
			return err ?: args;

		ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
		if (irq_was_disabled && !irqs_disabled())
			pr_warn("%s: option '%s' enabled irq's!\n", doing, param);

		switch (ret) {
		case 0:
			continue;
		case -ENOENT:
			pr_err("%s: Unknown parameter `%s'\n", doing, param);
			break;
		case -ENOSPC:
			pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ?: "", param);
			break;
		default:
			pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ?: "", param);
			break;
		}
		err = (char *)ERR_PTR(ret);
	}
	return err;
}

/* ---- integer types ---- */

#define STANDARD_PARAM_DEF(name, type, format, strtolfn)                             \
	int param_set_##name(const char *val, const struct kernel_param *kp)         \
	{                                                                            \
		return strtolfn(val, 0, (type *)kp->arg);                            \
	}                                                                            \
	int param_get_##name(char *buffer, const struct kernel_param *kp)            \
	{                                                                            \
		return scnprintf(buffer, PARAM_GET_BUF, format "\n", *((type *)kp->arg)); \
	}                                                                            \
	const struct kernel_param_ops param_ops_##name = {                           \
		.flags = 0,                                                          \
		.set = param_set_##name,                                             \
		.get = param_get_##name,                                             \
		.free = nullptr,                                                     \
	};                                                                           \
	EXPORT_SYMBOL(param_ops_##name)

static int kstrtoul_param(const char *s, unsigned int base, unsigned long *res) { return kstrtoul(s, base, res); }

// Base 0 lets the prefix choose the radix: "16", "0x10" and "020" all store 16. The conversion
// writes straight through kp->arg, so the variable's type must be the one named here.
STANDARD_PARAM_DEF(byte, unsigned char, "%hhu", kstrtou8);
STANDARD_PARAM_DEF(short, short, "%hi", kstrtos16);
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", kstrtou16);
STANDARD_PARAM_DEF(int, int, "%i", kstrtoint);
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint);
STANDARD_PARAM_DEF(long, long, "%li", kstrtol);
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", kstrtoul_param);
STANDARD_PARAM_DEF(ullong, unsigned long long, "%llu", kstrtoull);
// Parsed just as uint and differs only in output: the width of 8 includes the prefix, so 255 reads
// back as 0x0000ff.
STANDARD_PARAM_DEF(hexint, unsigned int, "%#08x", kstrtouint);

// A helper for set operations with a range; both bounds are allowed values. The number is parsed
// into a local first, so the variable keeps its old value on any failure.
int param_set_uint_minmax(const char *val, const struct kernel_param *kp, unsigned int min, unsigned int max)
{
	unsigned int num;
	int ret;

	if (!val)
		return -EINVAL;
	ret = kstrtouint(val, 0, &num);
	if (ret)
		return ret;
	if (num < min || num > max)
		return -EINVAL;
	*((unsigned int *)kp->arg) = num;
	return 0;
}

/* ---- strings ---- */

int param_set_charp(const char *val, const struct kernel_param *kp)
{
	// Looking one character past the limit tells a full string from one too long: 1024 characters
	// are accepted, while 1025 or more give 1025 and are refused.
	size_t len = strnlen(val, MAX_CHARP_LEN + 1);

	if (len > MAX_CHARP_LEN) {
		pr_err("%s: string parameter too long\n", kp->name);
		return -ENOSPC;
	}

	/* The object allocator works from the first instruction on, so the
	 * value is always copied out of the command line. The old value goes
	 * only once the new one exists. */
	char *copy = (char *)kmalloc_parameter(len + 1);
	if (!copy)
		return -ENOMEM;
	memcpy(copy, val, len + 1);
	maybe_kfree_parameter(*(char **)kp->arg);
	*(char **)kp->arg = copy;
	return 0;
}

int param_get_charp(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PARAM_GET_BUF, "%s\n", *((char **)kp->arg));
}

// Takes the address of the pointer variable, not the string. The variable itself is not cleared
// and must not be read afterwards.
void param_free_charp(void *arg) { maybe_kfree_parameter(*((char **)arg)); }

const struct kernel_param_ops param_ops_charp = {
	.flags = 0,
	.set = param_set_charp,
	.get = param_get_charp,
	.free = param_free_charp,
};
EXPORT_SYMBOL(param_ops_charp);

int param_set_copystring(const char *val, const struct kernel_param *kp)
{
	const struct kparam_string *kps = kp->str;

	// maxlen counts the NUL: with 16, up to 15 characters fit. A result equal to maxlen means no
	// terminator was found in that space, so strcpy is reached only with a string that fits.
	if (strnlen(val, kps->maxlen) == kps->maxlen) {
		pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
		return -ENOSPC;
	}
	strcpy(kps->string, val);
	return 0;
}

int param_get_string(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PARAM_GET_BUF, "%s\n", kp->str->string);
}

const struct kernel_param_ops param_ops_string = {
	.flags = 0,
	.set = param_set_copystring,
	.get = param_get_string,
	.free = nullptr,
};

/* ---- booleans ---- */

int param_set_bool(const char *val, const struct kernel_param *kp)
{
	/* A bare name means true. */
	if (!val)
		val = "1";
	return kstrtobool(val, (bool *)kp->arg);
}

int param_get_bool(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%c\n", *(bool *)kp->arg ? 'Y' : 'N');
}

const struct kernel_param_ops param_ops_bool = {
	.flags = KERNEL_PARAM_OPS_FL_NOARG,
	.set = param_set_bool,
	.get = param_get_bool,
	.free = nullptr,
};
EXPORT_SYMBOL(param_ops_bool);

/* Once true, it stays true. */
int param_set_bool_enable_only(const char *val, const struct kernel_param *kp)
{
	bool *arg = (bool *)kp->arg;
	bool new_value;
	int err;

	if (!val)
		val = "1";
	err = kstrtobool(val, &new_value);
	if (err)
		return err;
	// Writing the present value again succeeds, so "N" is accepted while the flag is false; only a
	// change from true to false gives -EROFS.
	if (new_value == *arg)
		return 0;
	if (!new_value)
		return -EROFS;
	*arg = true;
	return 0;
}

const struct kernel_param_ops param_ops_bool_enable_only = {
	.flags = KERNEL_PARAM_OPS_FL_NOARG,
	.set = param_set_bool_enable_only,
	.get = param_get_bool,
	.free = nullptr,
};

// The variable holds the opposite of the text: "Y" stores false, and param_get_invbool turns it
// back, so a reader sees "Y" again.
int param_set_invbool(const char *val, const struct kernel_param *kp)
{
	bool boolval;
	int ret;

	if (!val)
		val = "1";
	ret = kstrtobool(val, &boolval);
	if (ret == 0)
		*(bool *)kp->arg = !boolval;
	return ret;
}

int param_get_invbool(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%c\n", (*(bool *)kp->arg) ? 'N' : 'Y');
}

const struct kernel_param_ops param_ops_invbool = {
	.flags = 0,
	.set = param_set_invbool,
	.get = param_get_invbool,
	.free = nullptr,
};

/* An int that takes boolean values. */
int param_set_bint(const char *val, const struct kernel_param *kp)
{
	// Parsed into a real bool and then widened, since kstrtobool writes only a bool and would
	// leave the other bytes of the int untouched. It reads back as 0 or 1, not as Y or N.
	bool v;
	int ret;

	if (!val)
		val = "1";
	ret = kstrtobool(val, &v);
	if (ret == 0)
		*(int *)kp->arg = v;
	return ret;
}

const struct kernel_param_ops param_ops_bint = {
	.flags = KERNEL_PARAM_OPS_FL_NOARG,
	.set = param_set_bint,
	.get = param_get_int,
	.free = nullptr,
};

/* ---- arrays ---- */

/* Each element is set through the element type on a parameter record that
 * points at the element. */
static int param_array(struct module *mod, const char *name, const char *val, unsigned int min,
		       unsigned int max, void *elem, int elemsize,
		       int (*set)(const char *, const struct kernel_param *kp), s8 level, unsigned int *num)
{
	struct kernel_param kp;
	int ret;

	kp.name = name;
	kp.mod = mod;
	kp.ops = nullptr;
	kp.perm = 0;
	kp.level = level;
	kp.flags = 0;
	kp.arg = elem;

	*num = 0;
	/* The pieces are cut at commas, in place. */
	do {
		int len;

		// Checked before each piece is stored, so elem is never written past max entries. With max
		// 2, "1,2,3" fails at the third piece, with the first two already stored and counted.
		if (*num == max) {
			pr_err("%s: can only take %i arguments\n", name, max);
			return -EINVAL;
		}
		len = strcspn(val, ",");

		// The character under the cut tells whether more follows: a comma continues the loop, a
		// NUL ends it. A trailing comma therefore yields one more, empty piece for the element
		// type to judge.
		char save = val[len];
		((char *)val)[len] = '\0';
		lockdep_assert_held(kparam_mutex(mod));
		ret = set(val, &kp);
		if (ret != 0)
			return ret;
		kp.arg = (char *)kp.arg + elemsize;
		val += len + 1;
		(*num)++;
		if (!save)
			break;
	} while (true);

	if (*num < min) {
		pr_err("%s: needs at least %i arguments\n", name, min);
		return -EINVAL;
	}
	return 0;
}

static int param_array_set(const char *val, const struct kernel_param *kp)
{
	const struct kparam_array *arr = kp->arr;
	unsigned int temp_num;

	if (!val)
		return -EINVAL;
	// At least one element is required. Where the array has no counter the count goes to a local
	// and is dropped, and reading and freeing then cover all max elements.
	return param_array(kp->mod, kp->name, val, 1, arr->max, arr->elem, arr->elemsize, arr->ops->set,
			   kp->level, arr->num ?: &temp_num);
}

static int param_array_get(char *buffer, const struct kernel_param *kp)
{
	const struct kparam_array *arr = kp->arr;
	// A copy of the record, so that moving arg from element to element leaves the array's own
	// record alone.
	struct kernel_param p = *kp;
	int off = 0;

	for (unsigned int i = 0; i < (arr->num ? *arr->num : arr->max); i++) {
		/* The newline that ends each element but the last becomes a
		 * comma. */
		if (i)
			buffer[off - 1] = ',';
		p.arg = (char *)arr->elem + arr->elemsize * i;
		lockdep_assert_held(kparam_mutex(kp->mod));
		// Relies on each element ending in a newline. For 1 and 2, "1\n" leaves off at 2,
		// buffer[1] becomes the comma, and the result is "1,2\n". An array with no elements gives
		// an empty string and 0.
		int ret = arr->ops->get(buffer + off, &p);
		if (ret < 0)
			return ret;
		off += ret;
	}
	buffer[off] = '\0';
	return off;
}

static void param_array_free(void *arg)
{
	const struct kparam_array *arr = (const struct kparam_array *)arg;

	// The element operation gets the address of the element, which is what param_free_charp
	// expects. Types without a free operation hold nothing to release.
	if (arr->ops->free)
		for (unsigned int i = 0; i < (arr->num ? *arr->num : arr->max); i++)
			arr->ops->free((char *)arr->elem + arr->elemsize * i);
}

const struct kernel_param_ops param_array_ops = {
	.flags = 0,
	.set = param_array_set,
	.get = param_array_get,
	.free = param_array_free,
};

/* A module's parameters go with it: each frees what it holds. */
void module_destroy_params(const struct kernel_param *params, unsigned int num)
{
	// No lock is taken here, so nothing may still be reading or setting these parameters.
	for (unsigned int i = 0; i < num; i++)
		if (params[i].ops->free)
			params[i].ops->free(params[i].arg);
}

} // extern "C"
