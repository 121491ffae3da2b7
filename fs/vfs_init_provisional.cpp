/* Stand-ins for services of the other parts of the file-system core that
 * the dentry and inode caches call by their real names before those parts
 * are built. Each is weak; the real definition replaces it:
 *
 * - files_init, files_maxfiles_init, mnt_init (start-up of the open-file
 *   tables and of the mount tree): nothing is sized or mounted yet.
 * - mnt_get_write_access and friends: no mount can be read-only or frozen
 *   yet, so write access is always granted.
 * - logfc (messages of a mount's parameter parsing): printed to the
 *   kernel log with the prefix, as the context's log would show them. */
#include <korvu/compiler.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/mount.h>
#include <korvu/printk.h>
#include <korvu/stdarg.h>

extern "C" {
__weak void files_init(void) {}
__weak void files_maxfiles_init(void) {}
__weak void mnt_init(void) {}

__weak int mnt_get_write_access(struct vfsmount *mnt) { return 0; }
__weak void mnt_put_write_access(struct vfsmount *mnt) {}
__weak int mnt_get_write_access_file(struct file *file) { return 0; }
__weak void mnt_put_write_access_file(struct file *file) {}

__weak void logfc(struct fc_log *log, const char *prefix, char level, const char *fmt, ...)
{
	va_list args;
	struct va_format vaf;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	if (level == 'e')
		pr_err("%s%s%pV\n", prefix ? prefix : "", prefix ? ": " : "", &vaf);
	else if (level == 'w')
		pr_warn("%s%s%pV\n", prefix ? prefix : "", prefix ? ": " : "", &vaf);
	else
		pr_notice("%s%s%pV\n", prefix ? prefix : "", prefix ? ": " : "", &vaf);
	va_end(args);
}
}
