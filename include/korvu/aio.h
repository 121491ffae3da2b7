/* Legacy asynchronous I/O: what other subsystems ask of it. File systems
 * make a request cancellable with kiocb_set_cancel_fn; the teardown of an
 * address space kills its contexts with exit_aio. */
#pragma once

struct kiocb;
struct mm_struct;

typedef int(kiocb_cancel_fn)(struct kiocb *);

extern "C" {
/* Puts a request of this facility on its context's cancellable list;
 * requests from elsewhere are left alone. */
void kiocb_set_cancel_fn(struct kiocb *req, kiocb_cancel_fn *cancel);
/* Kills every context of a dying address space and waits for them. */
void exit_aio(struct mm_struct *mm);
}
