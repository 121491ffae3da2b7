/* Boot-only code and data, boot options and initcalls. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

#ifdef __KORVU_HOST__
#define __init
#define __initdata
#define __initconst
#else
#define __init __section(".init.text") __cold
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")
#endif
/* Exit code: only a module runs it, when it is unloaded. */
#define __exit __cold

/* A boot option handler: the option's name ("name=" when it takes a value),
 * the handler (given the text after the name, or NULL for an obsolete
 * option), and whether it runs in the early pass of the command line. */
struct obs_kernel_param {
	const char *str;
	int (*setup_func)(char *);
	int early;
};

#define __setup_param(str, unique_id, fn, early)                                  \
	static const char __setup_str_##unique_id[] __initconst __aligned(1) = str; \
	static const struct obs_kernel_param __setup_##unique_id __used            \
		__table_section(".init.setup", "korvu_init_setup") __aligned(sizeof(long)) = { \
			__setup_str_##unique_id, fn, early}

/* A handler run in the ordinary pass; it returns 1 when it consumed the
 * option, 0 to pass it on to the init program. */
#define __setup(str, fn) __setup_param(str, fn, fn, 0)

/* A handler run in the early pass; it returns 0 or a negative error. */
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

/*
 * Initcalls: functions run once at start-up, level by level (early, then
 * pure, core, postcore, arch, subsys, fs, device and late), in link order
 * within a level. Each table entry is the 32-bit distance from the entry to
 * its function.
 */
typedef int (*initcall_t)(void);
typedef int initcall_entry_t;

static inline initcall_t initcall_from_entry(initcall_entry_t *entry)
{
	return (initcall_t)((unsigned long)entry + *entry);
}

/* The entry is emitted by the assembler from a function nobody calls, so
 * that the distance can be a link-time constant. */
#define ___define_initcall(fn, id, sec)                                  \
	static void __used __init __initcall_stub_##fn##id(void)        \
	{                                                                \
		asm volatile(".pushsection \"" sec "\", \"a\"\n\t"       \
			     ".balign 4\n\t"                             \
			     ".long %c0 - .\n\t"                         \
			     ".popsection" : : "i"(fn));                 \
	}

/* The image keeps each group of a level in a section of its own, in the
 * level's order; the host gathers a level's groups in one section. */
#define __define_initcall(fn, id, level) \
	___define_initcall(fn, id, __table_section_name(".initcall" #id ".init", "korvu_initcall" #level))

#define early_initcall(fn) __define_initcall(fn, early, early)
#define pure_initcall(fn) __define_initcall(fn, 0, 0)
#define core_initcall(fn) __define_initcall(fn, 1, 1)
#define core_initcall_sync(fn) __define_initcall(fn, 1s, 1)
#define postcore_initcall(fn) __define_initcall(fn, 2, 2)
#define postcore_initcall_sync(fn) __define_initcall(fn, 2s, 2)
#define arch_initcall(fn) __define_initcall(fn, 3, 3)
#define arch_initcall_sync(fn) __define_initcall(fn, 3s, 3)
#define subsys_initcall(fn) __define_initcall(fn, 4, 4)
#define subsys_initcall_sync(fn) __define_initcall(fn, 4s, 4)
#define fs_initcall(fn) __define_initcall(fn, 5, 5)
#define fs_initcall_sync(fn) __define_initcall(fn, 5s, 5)
#define rootfs_initcall(fn) __define_initcall(fn, rootfs, 5)
#define device_initcall(fn) __define_initcall(fn, 6, 6)
#define device_initcall_sync(fn) __define_initcall(fn, 6s, 6)
#define late_initcall(fn) __define_initcall(fn, 7, 7)
#define late_initcall_sync(fn) __define_initcall(fn, 7s, 7)

/* Console initcalls: run by console_init. */
#define console_initcall(fn) \
	___define_initcall(fn, con, __table_section_name(".con_initcall.init", "korvu_con_initcall"))

/* Start-up states, in the order they are reached. */
enum system_states {
	SYSTEM_BOOTING,
	SYSTEM_SCHEDULING,
	SYSTEM_FREEING_INITMEM,
	SYSTEM_RUNNING,
	SYSTEM_HALT,
	SYSTEM_POWER_OFF,
	SYSTEM_RESTART,
	SYSTEM_SUSPEND,
};

/* The boot option table. */
extern "C" const struct obs_kernel_param __setup_start[] __table_start("korvu_init_setup"),
	__setup_end[] __table_end("korvu_init_setup");

/*
 * The initcall tables: the early level, then levels 0 to 7. In the image
 * they follow one another, each level ending where the next begins, and
 * __initcall_end ends level 7. The host's linker gathers each level apart;
 * there each has an end of its own. initcall_level_start and
 * initcall_level_end give a level's bounds in both builds.
 */
extern "C" {
#ifdef __KORVU_HOST__
#define __initcall_bounds(start, end, level) \
	start[] __table_start("korvu_initcall" #level), end[] __table_end("korvu_initcall" #level)
extern initcall_entry_t __initcall_bounds(__initcall_start, __initcall_early_end, early),
	__initcall_bounds(__initcall0_start, __initcall0_end, 0),
	__initcall_bounds(__initcall1_start, __initcall1_end, 1),
	__initcall_bounds(__initcall2_start, __initcall2_end, 2),
	__initcall_bounds(__initcall3_start, __initcall3_end, 3),
	__initcall_bounds(__initcall4_start, __initcall4_end, 4),
	__initcall_bounds(__initcall5_start, __initcall5_end, 5),
	__initcall_bounds(__initcall6_start, __initcall6_end, 6),
	__initcall_bounds(__initcall7_start, __initcall_end, 7);
#undef __initcall_bounds
extern initcall_entry_t __con_initcall_start[] __table_start("korvu_con_initcall"),
	__con_initcall_end[] __table_end("korvu_con_initcall");
#else
extern initcall_entry_t __initcall_start[], __initcall0_start[], __initcall1_start[],
	__initcall2_start[], __initcall3_start[], __initcall4_start[], __initcall5_start[],
	__initcall6_start[], __initcall7_start[], __initcall_end[];
extern initcall_entry_t __con_initcall_start[], __con_initcall_end[];
#endif

extern enum system_states system_state;
extern char *saved_command_line;
extern unsigned int saved_command_line_len;
extern bool initcall_debug;
extern bool rodata_enabled;
extern unsigned int reset_devices;
extern unsigned long initrd_start, initrd_end;

void parse_early_param(void);
void parse_early_options(char *cmdline);
int do_one_initcall(initcall_t fn);

/* The initcall trace events; they record once the tracing core exists. */
void trace_initcall_level(const char *level);
void trace_initcall_start(initcall_t func);
void trace_initcall_finish(initcall_t func, int ret);

/* The private address space for patching kernel text. */
void poking_init(void);

/* The end of boot: boot-only memory and the initial RAM disk go back to
 * the allocator; the kernel's text and read-only data become read-only. */
void free_initmem(void);
void free_initrd_mem(unsigned long start, unsigned long end);
void mark_rodata_ro(void);
}

/* The bounds of one level's table: -1 for the early initcalls, else 0 to 7. */
static inline initcall_entry_t *initcall_level_start(int level)
{
	initcall_entry_t *const starts[] = {__initcall_start,  __initcall0_start, __initcall1_start,
					    __initcall2_start, __initcall3_start, __initcall4_start,
					    __initcall5_start, __initcall6_start, __initcall7_start};

	return starts[level + 1];
}

static inline initcall_entry_t *initcall_level_end(int level)
{
#ifdef __KORVU_HOST__
	initcall_entry_t *const ends[] = {__initcall_early_end, __initcall0_end, __initcall1_end,
					  __initcall2_end,      __initcall3_end, __initcall4_end,
					  __initcall5_end,      __initcall6_end, __initcall_end};

	return ends[level + 1];
#else
	return level == 7 ? __initcall_end : initcall_level_start(level + 1);
#endif
}

/* Whether an object lies in the boot-only memory freed before the init
 * program runs. */
#ifdef __KORVU_HOST__
static inline bool init_section_intersects(const void *virt, size_t size) { return false; }
#else
extern "C" char __init_begin[], __init_end[];
static inline bool init_section_intersects(const void *virt, size_t size)
{
	unsigned long a = (unsigned long)virt;

	return a + size > (unsigned long)__init_begin && a < (unsigned long)__init_end;
}
#endif

static inline bool init_section_contains(const void *virt, size_t size)
{
	return virt && init_section_intersects(virt, size ? size : 1);
}
