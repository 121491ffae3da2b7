/* Directory notification: the F_NOTIFY requests of fcntl and their end
 * when the file that made them closes. */
#pragma once

struct file;
struct files_struct;

extern "C" {
int fcntl_dirnotify(int fd, struct file *filp, unsigned int arg);
void dnotify_flush(struct file *filp, struct files_struct *id);
}
