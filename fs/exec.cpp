// Program execution.
//
// Provisional: program loading (the ELF and script loaders) is not built
// yet. A path that names no file fails as a missing file; one that names
// a file fails as a file of no format this kernel can run, which is what
// start-up reports for an init program that exists.
#include <korvu/binfmts.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fdtable.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <uapi/korvu/fcntl.h>

extern "C" int kernel_execve(const char *filename, const char *const *argv, const char *const *envp)
{
	struct file *file = filp_open(filename, O_RDONLY, 0);
	bool regular;

	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	regular = S_ISREG(file_inode(file)->i_mode);
	filp_close(file, nullptr);
	return regular ? -ENOEXEC : -EACCES;
}
