/* Parameters of the kernel and its modules: named variables set from the
 * command line (and later from sysfs) through typed operations. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

struct module;
struct kernel_param;

/* The module being built, or NULL: the image itself. */
#ifndef THIS_MODULE
#ifdef KORVU_MODULE
extern "C" struct module __this_module;
#define THIS_MODULE (&__this_module)
#else
#define THIS_MODULE ((struct module *)nullptr)
#endif
#endif

/* Flags of an operations table. */
enum {
	KERNEL_PARAM_OPS_FL_NOARG = 1 << 0, /* a bare name without "=value" is allowed */
};

struct kernel_param_ops {
	unsigned int flags;
	int (*set)(const char *val, const struct kernel_param *kp);
	/* Formats into a 4,096-byte buffer; returns the length. */
	int (*get)(char *buffer, const struct kernel_param *kp);
	void (*free)(void *arg);
};

/* Flags of a parameter. */
enum {
	KERNEL_PARAM_FL_UNSAFE = 1 << 0,  /* setting it taints the kernel */
	KERNEL_PARAM_FL_HWPARAM = 1 << 1, /* hardware parameter, refused under lockdown */
};

/* A parameter record; also the "__param" format of module files. */
struct kernel_param {
	const char *name; /* built-in ones carry their component: "printk.time" */
	struct module *mod;
	const struct kernel_param_ops *ops;
	u16 perm;   /* sysfs mode; 0: no file */
	s8 level;   /* start-up level it is parsed at; -1 for the main pass */
	u8 flags;
	union {
		void *arg;
		const struct kparam_string *str;
		const struct kparam_array *arr;
	};
};
static_assert(sizeof(struct kernel_param) == 40);
static_assert(offsetof(struct kernel_param, perm) == 24 && offsetof(struct kernel_param, arg) == 32);

struct kparam_string {
	unsigned int maxlen; /* buffer size, terminator included */
	char *string;
};

struct kparam_array {
	unsigned int max;
	unsigned int elemsize;
	unsigned int *num;
	const struct kernel_param_ops *ops;
	void *elem;
};

/* Unmatched names during parse_args: (name, value or NULL, what, arg). */
typedef int (*parse_unknown_fn)(char *param, char *val, const char *doing, void *arg);

extern "C" {
/* The built-in parameters, in link order. */
extern const struct kernel_param __start___param[] __table_start("__param"),
	__stop___param[] __table_end("__param");

void module_destroy_params(const struct kernel_param *params, unsigned int num);
char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned int num,
		 s16 level_min, s16 level_max, void *arg, parse_unknown_fn unknown);
bool parameq(const char *name1, const char *name2);
bool parameqn(const char *name1, const char *name2, size_t n);
bool param_check_unsafe(const struct kernel_param *kp);
void kernel_param_lock(struct module *mod);
void kernel_param_unlock(struct module *mod);

extern const struct kernel_param_ops param_ops_byte;
extern const struct kernel_param_ops param_ops_short;
extern const struct kernel_param_ops param_ops_ushort;
extern const struct kernel_param_ops param_ops_int;
extern const struct kernel_param_ops param_ops_uint;
extern const struct kernel_param_ops param_ops_long;
extern const struct kernel_param_ops param_ops_ulong;
extern const struct kernel_param_ops param_ops_ullong;
extern const struct kernel_param_ops param_ops_hexint;
extern const struct kernel_param_ops param_ops_bool;
extern const struct kernel_param_ops param_ops_bool_enable_only;
extern const struct kernel_param_ops param_ops_invbool;
extern const struct kernel_param_ops param_ops_bint;
extern const struct kernel_param_ops param_ops_charp;
extern const struct kernel_param_ops param_ops_string;
extern const struct kernel_param_ops param_array_ops;

int param_set_byte(const char *val, const struct kernel_param *kp);
int param_get_byte(char *buffer, const struct kernel_param *kp);
int param_set_short(const char *val, const struct kernel_param *kp);
int param_get_short(char *buffer, const struct kernel_param *kp);
int param_set_ushort(const char *val, const struct kernel_param *kp);
int param_get_ushort(char *buffer, const struct kernel_param *kp);
int param_set_int(const char *val, const struct kernel_param *kp);
int param_get_int(char *buffer, const struct kernel_param *kp);
int param_set_uint(const char *val, const struct kernel_param *kp);
int param_get_uint(char *buffer, const struct kernel_param *kp);
int param_set_uint_minmax(const char *val, const struct kernel_param *kp, unsigned int min,
			  unsigned int max);
int param_set_long(const char *val, const struct kernel_param *kp);
int param_get_long(char *buffer, const struct kernel_param *kp);
int param_set_ulong(const char *val, const struct kernel_param *kp);
int param_get_ulong(char *buffer, const struct kernel_param *kp);
int param_set_ullong(const char *val, const struct kernel_param *kp);
int param_get_ullong(char *buffer, const struct kernel_param *kp);
int param_set_hexint(const char *val, const struct kernel_param *kp);
int param_get_hexint(char *buffer, const struct kernel_param *kp);
int param_set_bool(const char *val, const struct kernel_param *kp);
int param_get_bool(char *buffer, const struct kernel_param *kp);
int param_set_bool_enable_only(const char *val, const struct kernel_param *kp);
int param_set_invbool(const char *val, const struct kernel_param *kp);
int param_get_invbool(char *buffer, const struct kernel_param *kp);
int param_set_bint(const char *val, const struct kernel_param *kp);
int param_set_charp(const char *val, const struct kernel_param *kp);
int param_get_charp(char *buffer, const struct kernel_param *kp);
void param_free_charp(void *arg);
int param_set_copystring(const char *val, const struct kernel_param *kp);
int param_get_string(char *buffer, const struct kernel_param *kp);
}

/* The prefix of built-in parameters: a file defines MODULE_PARAM_PREFIX
 * ("printk.") before declaring its parameters; kernel-wide ones have none. */
#ifndef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX ""
#endif

#define __module_param_call(prefix, name, ops, argfield, perm, level, flags)                    \
	static const char __param_str_##name[] = prefix #name;                                  \
	static const struct kernel_param __param_##name __used                                  \
		__table_section("__param", "__param") __aligned(sizeof(void *)) = {             \
			__param_str_##name, THIS_MODULE, ops, (u16)(perm), level, flags, {argfield}}

#define module_param_cb(name, ops, argp, perm) \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, .arg = (void *)(argp), perm, -1, 0)
#define module_param_cb_unsafe(name, ops, argp, perm) \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, .arg = (void *)(argp), perm, -1, KERNEL_PARAM_FL_UNSAFE)
/* A parameter parsed with the initcall level given (0 to 7). */
#define __level_param_cb(name, ops, argp, perm, level) \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, .arg = (void *)(argp), perm, level, 0)

#define module_param_named(name, value, type, perm)      \
	param_check_##type(name, &(value));              \
	module_param_cb(name, &param_ops_##type, &(value), perm)
#define module_param(name, type, perm) module_param_named(name, name, type, perm)

/* Kernel-wide parameters without a component prefix ("panic"). */
#define core_param(name, var, type, perm)   \
	param_check_##type(name, &(var));   \
	__module_param_call("", name, &param_ops_##type, .arg = (void *)&(var), perm, -1, 0)
#define core_param_unsafe(name, var, type, perm) \
	param_check_##type(name, &(var));        \
	__module_param_call("", name, &param_ops_##type, .arg = (void *)&(var), perm, -1, KERNEL_PARAM_FL_UNSAFE)

#define module_param_string(name, string, len, perm)                                      \
	static const struct kparam_string __param_string_##name = {len, string};          \
	__module_param_call(MODULE_PARAM_PREFIX, name, &param_ops_string, .str = &__param_string_##name, \
			    perm, -1, 0)

#define module_param_array_named(name, array, type, nump, perm)                              \
	param_check_##type(name, &(array)[0]);                                               \
	static const struct kparam_array __param_arr_##name = {                              \
		sizeof(array) / sizeof((array)[0]), sizeof((array)[0]), nump, &param_ops_##type, \
		(void *)(array)};                                                            \
	__module_param_call(MODULE_PARAM_PREFIX, name, &param_array_ops, .arr = &__param_arr_##name, \
			    perm, -1, 0)
#define module_param_array(name, type, nump, perm) module_param_array_named(name, name, type, nump, perm)

/* Compile-time checks that a variable has the type its operations expect. */
#define __param_check(name, p, type) \
	static inline __maybe_unused type *__check_##name(void) { return (p); }
#define param_check_byte(name, p) __param_check(name, p, unsigned char)
#define param_check_short(name, p) __param_check(name, p, short)
#define param_check_ushort(name, p) __param_check(name, p, unsigned short)
#define param_check_int(name, p) __param_check(name, p, int)
#define param_check_uint(name, p) __param_check(name, p, unsigned int)
#define param_check_long(name, p) __param_check(name, p, long)
#define param_check_ulong(name, p) __param_check(name, p, unsigned long)
#define param_check_ullong(name, p) __param_check(name, p, unsigned long long)
#define param_check_hexint(name, p) __param_check(name, p, unsigned int)
#define param_check_bool(name, p) __param_check(name, p, bool)
#define param_check_bool_enable_only(name, p) __param_check(name, p, bool)
#define param_check_invbool(name, p) __param_check(name, p, bool)
#define param_check_bint(name, p) __param_check(name, p, int)
#define param_check_charp(name, p) __param_check(name, p, char *)
