// Host stand-ins for the file services whose code only the image builds
// (pipes, the terminal directories of /proc), for the inode, fcntl and
// /proc code the host tests run: a FIFO node cannot be opened (-ENXIO),
// no file is a pipe, and /proc has no terminal directories.
#include <korvu/fs.h>
#include <korvu/errno.h>
#include <korvu/pipe_fs_i.h>

#include "../../fs/proc/internal.h"

extern "C" {

const struct file_operations pipefifo_fops = {.open = no_open};

long pipe_fcntl(struct file *file, unsigned int cmd, unsigned int arg) { return -EBADF; }

void proc_tty_init(void) {}

} // extern "C"
