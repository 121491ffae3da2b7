/* Debug messages switched at run time: every call site carries a descriptor
 * in the "__dyndbg" section (a module's in its own), disabled until a query
 * through /proc/dynamic_debug/control, "dyndbg=" or a module's "dyndbg"
 * parameter enables it; the site then costs one static branch. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/jump_label.h>
#include <korvu/list.h>
#include <korvu/types.h>

/* Each debug macro expands to a static record placed in a linker section and a test of the static
   key inside that same record. While the key is off, neither the printing function nor its
   arguments are evaluated; once it is on, the record is passed along as the first argument, giving
   the printer the site's names, line and flags. The start and stop symbols bound the records, and
   likewise the class maps, as arrays. A site's class_id ties it to a class map by number, with 63
   kept for sites outside any class. */
struct _ddebug_info;
struct device;
struct kernel_param;
struct net_device;
struct kernel_param_ops;
struct module;
struct notifier_block;

/* Flag bits of a call site: print, then what its prefix shows. */
#define _DPRINTK_FLAGS_NONE 0
#define _DPRINTK_FLAGS_PRINT (1 << 0)
#define _DPRINTK_FLAGS_INCL_MODNAME (1 << 1)
#define _DPRINTK_FLAGS_INCL_FUNCNAME (1 << 2)
#define _DPRINTK_FLAGS_INCL_LINENO (1 << 3)
#define _DPRINTK_FLAGS_INCL_TID (1 << 4)
#define _DPRINTK_FLAGS_INCL_SOURCENAME (1 << 5)
/* Everything but the print bit: 2 + 4 + 8 + 16 + 32 = 62. A site with print, function name and
   line number has flags 1 + 4 + 8 = 13, and 13 & 62 = 12 is non-zero, so it has a prefix to build;
   print alone gives 0. */
#define _DPRINTK_FLAGS_INCL_ANY                                                                 \
	(_DPRINTK_FLAGS_INCL_MODNAME | _DPRINTK_FLAGS_INCL_FUNCNAME | _DPRINTK_FLAGS_INCL_LINENO | \
	 _DPRINTK_FLAGS_INCL_TID | _DPRINTK_FLAGS_INCL_SOURCENAME)

/* The class id of a call site that belongs to no class. */
#define _DPRINTK_CLASS_DFLT 63

/* The alignment of 8 pads the size to a multiple of 8, so that records from separate call sites
   can be walked as one array. */
struct _ddebug {
	const char *modname;
	const char *function;
	const char *filename;
	const char *format;
	/* The three bit-fields add up to 32 bits: lines up to 262143, classes 0 to 63 and eight flag
	   bits. They share storage, so changing flags rewrites the neighbouring fields too, and
	   concurrent writers need to exclude each other. */
	unsigned int lineno : 18;
	unsigned int class_id : 6;
	unsigned int flags : 8;
	union {
		struct static_key_true dd_key_true;
		struct static_key_false dd_key_false;
	} key;
} __attribute__((aligned(8)));

enum class_map_type {
	DD_CLASS_TYPE_DISJOINT_BITS,
	DD_CLASS_TYPE_LEVEL_NUM,
	DD_CLASS_TYPE_DISJOINT_NAMES,
	DD_CLASS_TYPE_LEVEL_NAMES,
};

struct ddebug_class_map {
	struct list_head link;
	struct module *mod;
	const char *mod_name;
	const char **class_names;
	/* Name i stands for class id base + i, so base 4 with three names covers 4, 5 and 6. As
	   class_id has six bits and 63 means no class, base + length must not exceed 63. Both fields
	   are const and can only be set by the initialiser. */
	const int length;
	const int base;
	enum class_map_type map_type;
} __attribute__((aligned(8)));

/* The argument of a module parameter that switches classes. */
struct ddebug_class_param {
	/* Nothing beside the pointers tells which one is in use. Reading an unsigned int through bits
	   would touch memory beyond it where long is wider. */
	union {
		unsigned long *bits;
		unsigned int *lvl;
	};
	char flags[8];
	const struct ddebug_class_map *map;
};

/* The module name of a call site: the module's own, or for the image the
 * source file's base name without its extension. */
struct ddebug_unit_name {
	char s[48];
};
/* Runs only at compile time. The first loop leaves base after the last slash and the second copies
   up to the first dot, so "drivers/net/foo.c" gives "foo" and "a/foo.bar.c" also gives "foo". */
consteval ddebug_unit_name ddebug_unit_name_of(const char *path)
{
	/* Zeroing the whole array supplies the terminator: the copy stops after at most 47 characters,
	   so the last byte stays zero and longer names are cut. */
	ddebug_unit_name n{};
	const char *base = path;
	for (const char *p = path; *p; p++)
		if (*p == '/')
			base = p + 1;
	for (unsigned int i = 0; base[i] && base[i] != '.' && i < sizeof(n.s) - 1; i++)
		n.s[i] = base[i];
	return n;
}
#ifdef KBUILD_MODNAME
#define DDEBUG_MODNAME KBUILD_MODNAME
#else
namespace {
/* __BASE_FILE__ names the source file being compiled, so a call site in a header is credited to
   the unit that includes it. The unnamed namespace gives each unit its own copy, and static
   storage lets records point at it. */
[[maybe_unused]] constexpr ddebug_unit_name ddebug_this_unit = ddebug_unit_name_of(__BASE_FILE__);
}
#define DDEBUG_MODNAME (ddebug_this_unit.s)
#endif

/* Must be used inside a function, for __func__. fmt has to be a constant: the record is read
   through its section, possibly before its call site has ever run. The used attribute keeps the
   compiler from dropping it. */
#define DEFINE_DYNAMIC_DEBUG_METADATA_CLS(name, cls, fmt)                                    \
	static struct _ddebug __attribute__((used, section("__dyndbg"), aligned(8))) name = { \
		.modname = DDEBUG_MODNAME,                                                    \
		.function = __func__,                                                         \
		.filename = __FILE__,                                                         \
		.format = (fmt),                                                              \
		.lineno = __LINE__,                                                           \
		.class_id = (cls),                                                            \
		.flags = _DPRINTK_FLAGS_NONE,                                                 \
		.key = { .dd_key_false = { .key = STATIC_KEY_INIT_FALSE } },                  \
	}
#define DEFINE_DYNAMIC_DEBUG_METADATA(name, fmt) \
	DEFINE_DYNAMIC_DEBUG_METADATA_CLS(name, _DPRINTK_CLASS_DFLT, fmt)

#define DYNAMIC_DEBUG_BRANCH(descriptor) static_branch_unlikely(&(descriptor).key.dd_key_false)

/* Two steps are needed because ## does not expand its operands: the outer macro first turns
   __COUNTER__ into, say, 7, and the inner one then forms __ddebug_site_7. */
#define __ddebug_paste2(a, b) a##b
#define __ddebug_paste(a, b) __ddebug_paste2(a, b)
/* The unique name comes in as a parameter, so __COUNTER__ is expanded once and the definition,
   test and call agree on it. Arguments with side effects take effect only while the site is
   enabled. */
#define __dynamic_func_call_cls(id, cls, fmt, func, ...)          \
	do {                                                       \
		DEFINE_DYNAMIC_DEBUG_METADATA_CLS(id, cls, fmt);   \
		if (DYNAMIC_DEBUG_BRANCH(id))                      \
			func(&id, ##__VA_ARGS__);                  \
	} while (0)

/* A debug message of class cls (an id of the module's class map). */
#define dynamic_pr_debug_cls(cls, fmt, ...)                                                     \
	__dynamic_func_call_cls(__ddebug_paste(__ddebug_site_, __COUNTER__), cls, pr_fmt(fmt), \
				__dynamic_pr_debug, pr_fmt(fmt), ##__VA_ARGS__)
/* Passes fmt on bare, since the class variant applies pr_fmt; applying it here as well would
   double the prefix. */
#define dynamic_pr_debug(fmt, ...) dynamic_pr_debug_cls(_DPRINTK_CLASS_DFLT, fmt, ##__VA_ARGS__)
/* A device's and a network device's debug messages. */
#define dynamic_dev_dbg(dev, fmt, ...)                                                          \
	__dynamic_func_call_cls(__ddebug_paste(__ddebug_site_, __COUNTER__), _DPRINTK_CLASS_DFLT, fmt, \
				__dynamic_dev_dbg, dev, fmt, ##__VA_ARGS__)
/* Records fmt as written, without pr_fmt, as the device form does. */
#define dynamic_netdev_dbg(dev, fmt, ...)                                                       \
	__dynamic_func_call_cls(__ddebug_paste(__ddebug_site_, __COUNTER__), _DPRINTK_CLASS_DFLT, fmt, \
				__dynamic_netdev_dbg, dev, fmt, ##__VA_ARGS__)

/* Declares a module's class map: the names take ids base, base + 1, ... */
#define DECLARE_DYNAMIC_DEBUG_CLASSMAP(_var, _maptype, _base, ...)                                   \
	static const char *_var##_classnames[] = { __VA_ARGS__ };                                    \
	static struct ddebug_class_map __attribute__((used, section("__dyndbg_classes"), aligned(8))) \
	_var = {                                                                                     \
		.link = {},                                                                          \
		.mod = nullptr,                                                                      \
		.mod_name = DDEBUG_MODNAME,                                                          \
		.class_names = _var##_classnames,                                                    \
		.length = (int)(sizeof(_var##_classnames) / sizeof(_var##_classnames[0])),          \
		.base = (_base),                                                                     \
		.map_type = (_maptype),                                                              \
	}

extern "C" {
/* The image's call sites and class maps, in link order. */
extern struct _ddebug __start___dyndbg[] __table_start("__dyndbg"), __stop___dyndbg[] __table_end("__dyndbg");
/* The stop symbol lies one past the last map, so stop minus start is the count and equal addresses
   mean none. */
extern struct ddebug_class_map __start___dyndbg_classes[] __table_start("__dyndbg_classes"),
	__stop___dyndbg_classes[] __table_end("__dyndbg_classes");

int ddebug_exec_queries(char *query, const char *modname);
int ddebug_exec_query(char *query_string, const char *modname);
int ddebug_add_module(struct _ddebug_info *di, const char *modname);
int ddebug_module_notify(struct notifier_block *self, unsigned long val, void *data);
int ddebug_dyndbg_module_param_cb(char *param, char *val, const char *module);
int ddebug_dyndbg_boot_param_cb(char *param, char *val, const char *unused, void *arg);
int dynamic_debug_init(void);
int dynamic_debug_init_control(void);

int ddebug_apply_class_bitmap(const struct ddebug_class_param *dcp, unsigned long new_bits,
			      unsigned long old_bits);
int param_set_dyndbg_classes(const char *instr, const struct kernel_param *kp);
int param_get_dyndbg_classes(char *buffer, const struct kernel_param *kp);
extern const struct kernel_param_ops param_ops_dyndbg_classes;

__attribute__((format(printf, 2, 3))) void __dynamic_pr_debug(struct _ddebug *descriptor, const char *fmt, ...);
/* The format is argument 3 here because dev comes before it; the attribute's numbers must follow
   any change to the parameters. */
__attribute__((format(printf, 3, 4))) void __dynamic_dev_dbg(struct _ddebug *descriptor, const struct device *dev,
							     const char *fmt, ...);
__attribute__((format(printf, 3, 4))) void __dynamic_netdev_dbg(struct _ddebug *descriptor,
								const struct net_device *dev, const char *fmt, ...);
/* No size is passed for buf, so the caller must provide room for the longest prefix. */
char *__dynamic_emit_prefix(const struct _ddebug *descriptor, char *buf);
}
