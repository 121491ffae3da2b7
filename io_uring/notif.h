// Zero-copy send notifications (notif.cpp): the record in the command
// area of a notification request, and what the sends do with it.
#pragma once

#include <korvu/skbuff.h>

#include "io_uring.h"

/* A zero-copy send's notification (notif.cpp), in the command area of
 * its own request: the completion record the socket's packets hold, the
 * chain of notifications whose packets were merged (head points to itself
 * when alone), the pages charged for the send, and what the packets
 * reported when usage reporting is on. */
struct io_notif_data {
	struct file *file;
	struct ubuf_info uarg;
	struct io_notif_data *next;
	struct io_notif_data *head;
	unsigned int account_pages;
	bool zc_report;
	bool zc_used;
	bool zc_copied;
};

static inline struct io_notif_data *io_notif_to_data(struct io_kiocb *notif)
{
	return io_kiocb_to_cmd<struct io_notif_data>(notif);
}

/* Drops the sending request's reference on its notification. */
static inline void io_notif_flush(struct io_kiocb *notif)
{
	io_tx_ubuf_complete(nullptr, &io_notif_to_data(notif)->uarg, true);
}
