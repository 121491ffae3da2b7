/* epoll: instances that watch sets of (file, descriptor) pairs and report
 * which are ready. An instance hooks a wake-up callback on each watched
 * file's wait queues once, when the pair is added, so waiting costs
 * nothing per watched file.
 *
 * Any file with a poll method can be watched: its poll method queues the
 * caller through poll_wait on each wait queue where a change of its
 * readiness is announced, and each such change is announced by a wake-up
 * whose key holds the poll bits that changed (or no key: poll again).
 * A queue that is about to be freed announces that with the POLLFREE key
 * (wake_up_pollfree) and frees its memory only after an RCU grace period;
 * the instance then unhooks from it. */
#pragma once

#include <korvu/fs.h>
#include <korvu/types.h>
#include <korvu/wait.h>
#include <uapi/korvu/eventpoll.h>

struct eventpoll;
struct epitem;
struct poll_table_struct;
struct seq_file;

extern "C" {
int do_epoll_create(int flags);
int do_epoll_wait(int epfd, struct epoll_event __user *events, int maxevents, struct timespec64 *to);
int do_epoll_ctl(int epfd, int op, int fd, struct epoll_event *epds, bool nonblock);
unsigned int ep_eventpoll_poll(struct file *file, struct poll_table_struct *wait);
int ep_eventpoll_release(struct inode *inode, struct file *file);
long ep_eventpoll_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
void ep_show_fdinfo(struct seq_file *m, struct file *f);
int ep_poll_callback(struct wait_queue_entry *wait, unsigned mode, int sync, void *key);
unsigned int ep_item_poll(const struct epitem *epi, struct poll_table_struct *pt, int depth);
void ep_remove(struct eventpoll *ep, struct epitem *epi);
void eventpoll_release_file(struct file *file);
struct file *get_epoll_tfile_raw_ptr(struct file *file, int tfd, unsigned long toff);
void ep_ptable_queue_proc(struct file *file, struct wait_queue_head *whead, struct poll_table_struct *pt);
int ep_create_wakeup_source(struct epitem *epi);
void ep_destroy_wakeup_source(struct epitem *epi);
int eventpoll_init(void);
/* The "max_user_watches" limit of fs/epoll. */
extern long max_user_watches;
}

/* The file layer's final release of a file that epoll may watch. */
static inline void eventpoll_release(struct file *file)
{
	if (likely(!READ_ONCE(file->f_ep)))
		return;
	eventpoll_release_file(file);
}
