// Host builds: epoll lives in the images only, so no file on the host is
// ever watched by an instance and a file's release has no item to remove.
#include <korvu/eventpoll.h>

extern "C" void eventpoll_release_file(struct file *file) {}
