/* Until inode and task local storage: no program can give an inode or a
 * task BPF storage, so there is never any to release. */
#include <korvu/bpf.h>

extern "C" {

void bpf_inode_storage_free(struct inode *inode) {}

void bpf_task_storage_free(struct task_struct *task) {}

} // extern "C"
