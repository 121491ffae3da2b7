// Program execution.
//
// There is no file system yet, so no path names a program: every execution
// fails as a missing file would. Program loading (the ELF and script
// loaders) replaces this with the VFS.
#include <korvu/binfmts.h>
#include <korvu/errno.h>

extern "C" int kernel_execve(const char *filename, const char *const *argv, const char *const *envp)
{
	return -ENOENT;
}
