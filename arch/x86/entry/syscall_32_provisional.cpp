/* Until the 32-bit system-call table: INT 0x80 reaches this dispatcher,
 * which knows only the calls that have 32-bit handlers (the System V, 16-bit
 * ID, accounting, signal-mask, I/O port, descriptor, arch_prctl, affinity, file-handle, memory-policy, migration, file-lock,
 * extended-attribute, notification, asynchronous-I/O, userfaultfd, mount-context,
 * key, Landlock and shadow-stack ones);
 * every other number answers -ENOSYS. It marks the task as in a 32-bit call while the handler
 * runs, as the entry does, so that in-kernel callers see the same. */
#include <arch/io_bitmap.h>
#include <arch/fsgsbase.h>
#include <arch/shstk.h>
#include <arch/tls.h>
#include <korvu/acct.h>
#include <korvu/aio.h>
#include <korvu/compat.h>
#include <korvu/exportfs.h>
#include <korvu/fcntl.h>
#include <korvu/filelock.h>
#include <korvu/fsnotify_backend.h>
#include <korvu/ipc.h>
#include <korvu/key.h>
#include <korvu/mempolicy.h>
#include <korvu/mount.h>
#include <korvu/migrate.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/sys.h>
#include <korvu/syscalls.h>
#include <korvu/userfaultfd_k.h>
#include <korvu/xattr.h>

extern "C" {

// Serves 32-bit system calls by number: a switch picks the handler, which gets the whole register
// frame and takes its own arguments from it. Control comes in at ia32_sys_call, which sets
// TS_COMPAT in the current task's status, runs the switch and puts that bit back as it was. The
// result travels only as the return value, and do_syscall_32_irqs_on stores it in the frame's ax.
// syscall_32.cpp defines ia32_sys_call too, so a kernel can link just one of the two.
static long ia32_dispatch(const struct pt_regs *regs, unsigned int nr)
{
	switch (nr) {
	// The 16-bit ID calls keep the old i386 numbers. The calls with 32-bit IDs have numbers of
	// their own, such as 199 for getuid32, and those have no case here.
	case 16:
		return __ia32_sys_lchown16(regs);
	case 23:
		return __ia32_sys_setuid16(regs);
	case 24:
		return __ia32_sys_getuid16(regs);
	case 46:
		return __ia32_sys_setgid16(regs);
	case 47:
		return __ia32_sys_getgid16(regs);
	case 49:
		return __ia32_sys_geteuid16(regs);
	case 50:
		return __ia32_sys_getegid16(regs);
	case 51:
		return __ia32_sys_acct(regs);
	case 55:
		return __ia32_compat_sys_fcntl64(regs);
	case 70:
		return __ia32_sys_setreuid16(regs);
	case 71:
		return __ia32_sys_setregid16(regs);
	case 80:
		return __ia32_sys_getgroups16(regs);
	case 81:
		return __ia32_sys_setgroups16(regs);
	case 95:
		return __ia32_sys_fchown16(regs);
	case 101:
		return __ia32_sys_ioperm(regs);
	case 110:
		return __ia32_sys_iopl(regs);
	// One number carries the whole System V IPC family, with the operation chosen by the first
	// argument. Numbers 393 to 402 below reach the same facilities directly, so both ways in have
	// to be kept.
	case 117:
		return __ia32_compat_sys_ipc(regs);
	case 123:
		return __ia32_sys_modify_ldt(regs);
	case 126:
		return __ia32_compat_sys_sigprocmask(regs);
	case 138:
		return __ia32_sys_setfsuid16(regs);
	case 139:
		return __ia32_sys_setfsgid16(regs);
	case 143:
		return __ia32_sys_flock(regs);
	case 164:
		return __ia32_sys_setresuid16(regs);
	case 165:
		return __ia32_sys_getresuid16(regs);
	case 170:
		return __ia32_sys_setresgid16(regs);
	case 171:
		return __ia32_sys_getresgid16(regs);
	case 182:
		return __ia32_sys_chown16(regs);
	// The same routine as number 55, so a command gets the same answer through either number; the
	// fcntl test in syscall_32_ktest.cpp checks this.
	case 221:
		return __ia32_compat_sys_fcntl64(regs);
	case 226:
		return __ia32_sys_setxattr(regs);
	case 227:
		return __ia32_sys_lsetxattr(regs);
	case 228:
		return __ia32_sys_fsetxattr(regs);
	case 229:
		return __ia32_sys_getxattr(regs);
	case 230:
		return __ia32_sys_lgetxattr(regs);
	case 231:
		return __ia32_sys_fgetxattr(regs);
	case 232:
		return __ia32_sys_listxattr(regs);
	case 233:
		return __ia32_sys_llistxattr(regs);
	case 234:
		return __ia32_sys_flistxattr(regs);
	case 235:
		return __ia32_sys_removexattr(regs);
	case 236:
		return __ia32_sys_lremovexattr(regs);
	case 237:
		return __ia32_sys_fremovexattr(regs);
	case 241:
		return __ia32_compat_sys_sched_setaffinity(regs);
	case 242:
		return __ia32_compat_sys_sched_getaffinity(regs);
	case 243:
		return __ia32_sys_set_thread_area(regs);
	case 244:
		return __ia32_sys_get_thread_area(regs);
	case 245:
		return __ia32_compat_sys_io_setup(regs);
	case 246:
		return __ia32_sys_io_destroy(regs);
	// The timeout here has 32-bit time fields, hence the time32 form.
	case 247:
		return __ia32_sys_io_getevents_time32(regs);
	case 248:
		return __ia32_compat_sys_io_submit(regs);
	case 249:
		return __ia32_sys_io_cancel(regs);
	case 274:
		return __ia32_compat_sys_mbind(regs);
	case 275:
		return __ia32_compat_sys_get_mempolicy(regs);
	case 276:
		return __ia32_compat_sys_set_mempolicy(regs);
	case 286:
		return __ia32_sys_add_key(regs);
	case 287:
		return __ia32_sys_request_key(regs);
	case 288:
		return __ia32_compat_sys_keyctl(regs);
	case 291:
		return __ia32_sys_inotify_init(regs);
	case 292:
		return __ia32_sys_inotify_add_watch(regs);
	case 293:
		return __ia32_sys_inotify_rm_watch(regs);
	case 294:
		return __ia32_compat_sys_migrate_pages(regs);
	case 317:
		return __ia32_compat_sys_move_pages(regs);
	case 332:
		return __ia32_sys_inotify_init1(regs);
	case 338:
		return __ia32_sys_fanotify_init(regs);
	case 339:
		return __ia32_compat_sys_fanotify_mark(regs);
	case 341:
		return __ia32_sys_name_to_handle_at(regs);
	case 342:
		return __ia32_compat_sys_open_by_handle_at(regs);
	case 374:
		return __ia32_sys_userfaultfd(regs);
	case 384:
		return __ia32_compat_sys_arch_prctl(regs);
	// In the i386 ABI 385 takes a timeout with 32-bit time fields and 416 one with 64-bit fields,
	// so the two handlers cannot be swapped.
	case 385:
		return __ia32_compat_sys_io_pgetevents(regs);
	case 393:
		return __ia32_sys_semget(regs);
	case 394:
		return __ia32_compat_sys_semctl(regs);
	case 395:
		return __ia32_sys_shmget(regs);
	case 396:
		return __ia32_compat_sys_shmctl(regs);
	case 397:
		return __ia32_compat_sys_shmat(regs);
	case 398:
		return __ia32_sys_shmdt(regs);
	case 399:
		return __ia32_sys_msgget(regs);
	case 400:
		return __ia32_compat_sys_msgsnd(regs);
	case 401:
		return __ia32_compat_sys_msgrcv(regs);
	case 402:
		return __ia32_compat_sys_msgctl(regs);
	case 416:
		return __ia32_compat_sys_io_pgetevents_time64(regs);
	// On i386 this number is the 64-bit-time form, whose timeout has the native layout, so it goes
	// to the plain handler.
	case 420:
		return __ia32_sys_semtimedop(regs);
	case 428:
		return __ia32_sys_open_tree(regs);
	case 429:
		return __ia32_sys_move_mount(regs);
	case 430:
		return __ia32_sys_fsopen(regs);
	case 431:
		return __ia32_sys_fsconfig(regs);
	case 432:
		return __ia32_sys_fsmount(regs);
	case 433:
		return __ia32_sys_fspick(regs);
	case 442:
		return __ia32_sys_mount_setattr(regs);
	case 444:
		return __ia32_sys_landlock_create_ruleset(regs);
	case 445:
		return __ia32_sys_landlock_add_rule(regs);
	case 446:
		return __ia32_sys_landlock_restrict_self(regs);
	case 453:
		return __ia32_sys_map_shadow_stack(regs);
	// nr is unsigned, so 0xffffffff ends here just as the hole 17 does, and the switch needs no
	// range check before it.
	default:
		return __ia32_sys_ni_syscall(regs);
	}
}

// Works for callers that have already set TS_COMPAT as well as for those that have not, since the
// bit is restored rather than simply cleared.
long ia32_sys_call(const struct pt_regs *regs, unsigned int nr)
{
	// Just the one bit is kept, not the whole word: writing back an old copy of status would undo
	// changes made to other bits while the handler ran.
	u32 saved = current->thread_info.status & TS_COMPAT;
	long ret;

	current->thread_info.status |= TS_COMPAT;
	// The result is held in ret because the mark still has to be restored; an early return from
	// here would leave the task marked.
	ret = ia32_dispatch(regs, nr);
	// Reads status afresh and replaces TS_COMPAT alone. If the bit was clear on entry, saved is 0
	// and it ends clear; if it was set, saved equals TS_COMPAT and it stays set for the caller.
	current->thread_info.status = (current->thread_info.status & ~TS_COMPAT) | saved;
	return ret;
}

} // extern "C"
