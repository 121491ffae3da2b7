/* Program execution: the record that carries one execution attempt from
 * the system call to a loader, the registry of binary formats, and the
 * steps loaders call to replace the calling image. */
#pragma once

#include <korvu/list.h>
#include <korvu/types.h>
#include <uapi/korvu/resource.h>

struct coredump_params;
struct cred;
struct file;
struct filename;
struct path;
struct mm_struct;
struct module;
struct vm_area_struct;
struct page;
struct task_struct;

/* Bytes of the program read before a format is chosen. */
#define BINPRM_BUF_SIZE 256

/* interp_flags bits. */
#define BINPRM_FLAGS_ENFORCE_NONDUMP 0x1 /* the image must not be dumpable */
#define BINPRM_FLAGS_PATH_INACCESSIBLE 0x4 /* the path's descriptor closes on exec */
#define BINPRM_FLAGS_PRESERVE_ARGV0 0x8	 /* the interpreter keeps the caller's argv[0] */

/* unsafe bits: why a privilege change would be unsafe. */
#define LSM_UNSAFE_SHARE 1
#define LSM_UNSAFE_PTRACE 2
#define LSM_UNSAFE_NO_NEW_PRIVS 4

/* The longest single argument or environment string, NUL included. */
#define MAX_ARG_STRLEN (32 * 4096)
#define MAX_ARG_STRINGS 0x7fffffff

/* Most formats a program may pass through before the final binary. */
#define BINPRM_MAX_ROUNDS 6

/* execveat flags. */
#define AT_NO_FOLLOW 0x100
#define AT_EMPTY_NAME 0x1000

/* One execution attempt; allocated by alloc_bprm, freed by free_bprm. */
struct korvu_binprm {
	struct vm_area_struct *vma; /* the new stack while strings are copied */
	unsigned long vma_pages;    /* its size as charged to the caller */
	unsigned long argmin;	    /* lowest address the strings may reach */
	struct mm_struct *mm;	    /* the new address space until installed */
	unsigned long p;	    /* bottom of the string area */
	unsigned int have_execfd : 1, execfd_creds : 1, secureexec : 1, point_of_no_return : 1,
		comm_from_dentry : 1;
	struct file *executable;  /* the file the caller named, for have_execfd */
	struct file *interpreter; /* set by a loader to hand over to another file */
	struct file *file;	  /* the file being loaded */
	struct cred *cred;	  /* new credentials until committed */
	int unsafe;
	unsigned int per_clear; /* personality bits to clear */
	int argc, envc;
	const char *filename; /* the name the program was opened by */
	const char *interp;   /* the name of the file actually run */
	const char *fdpath;   /* "/dev/fd/N[/name]" for descriptor-relative names */
	unsigned int interp_flags;
	int execfd;
	unsigned long loader, exec;
	struct rlimit rlim_stack; /* the stack limit as the attempt began */
	char buf[BINPRM_BUF_SIZE];
};

/* A binary format. */
struct korvu_binfmt {
	struct list_head lh;
	struct module *module;
	int (*load_binary)(struct korvu_binprm *);
	int (*load_shlib)(struct file *);
	int (*core_dump)(struct coredump_params *cprm);
	unsigned long min_coredump;
};

extern "C" {
/* Replaces the current task's program; 0 (the task continues in user
 * mode) or a negative error. */
int kernel_execve(const char *filename, const char *const *argv, const char *const *envp);

void __register_binfmt(struct korvu_binfmt *fmt, int insert);
void unregister_binfmt(struct korvu_binfmt *fmt);
int init_script_binfmt(void);
int init_elf_binfmt(void);
int init_compat_elf_binfmt(void);
/* execve and execveat from 32-bit callers: arrays of 32-bit pointers. */
long __ia32_compat_sys_execve(const struct pt_regs *regs);
long __ia32_compat_sys_execveat(const struct pt_regs *regs);
void exit_compat_elf_binfmt(void);

struct korvu_binprm *alloc_bprm(int fd, struct filename *filename, int flags);
void free_bprm(struct korvu_binprm *bprm);
int bprm_execve(struct korvu_binprm *bprm);
struct file *open_exec(const char *name);
struct file *do_open_execat(int fd, struct filename *name, int flags);
bool path_noexec(const struct path *path);
int copy_string_kernel(const char *arg, struct korvu_binprm *bprm);
int copy_strings_kernel(int argc, const char *const *argv, struct korvu_binprm *bprm);
int remove_arg_zero(struct korvu_binprm *bprm);
int bprm_stack_limits(struct korvu_binprm *bprm);
int setup_arg_pages(struct korvu_binprm *bprm, unsigned long stack_top, int executable_stack);
struct page *get_arg_page(struct korvu_binprm *bprm, unsigned long pos, int write);

int begin_new_exec(struct korvu_binprm *bprm);
void setup_new_exec(struct korvu_binprm *bprm);
void finalize_exec(struct korvu_binprm *bprm);
void would_dump(struct korvu_binprm *bprm, struct file *file);
void set_dumpable(struct mm_struct *mm, int value);
int get_dumpable(struct mm_struct *mm);
int bprm_change_interp(const char *interp, struct korvu_binprm *bprm);
void set_binfmt(struct korvu_binfmt *new_fmt);

int load_script(struct korvu_binprm *bprm);
int load_elf_binary(struct korvu_binprm *bprm);
int load_elf_library(struct file *file);

/* "fs.suid_dumpable": dumpability of images whose identity changed. */
extern int suid_dumpable;
}

/* Values of executable_stack. */
#define EXSTACK_DEFAULT 0
#define EXSTACK_DISABLE_X 1
#define EXSTACK_ENABLE_X 2

/* Dumpability values kept in the low bits of mm->flags. */
#define SUID_DUMP_DISABLE 0
#define SUID_DUMP_USER 1
#define SUID_DUMP_ROOT 2
#define MMF_DUMPABLE_MASK 3

static inline void register_binfmt(struct korvu_binfmt *fmt) { __register_binfmt(fmt, 0); }

struct pt_regs;
/* uselib's wrapper, which the 64-bit table does not name. */
extern "C" {
long __x64_sys_uselib(const struct pt_regs *regs);
}
