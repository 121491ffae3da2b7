// The operation table: for every opcode what submission and issue need
// (io_issue_defs) and what only names or cleans up a request
// (io_cold_defs), both indexed by the opcode.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/slab.h>

#include "io_uring.h"

/* Opcodes whose prepare is io_eopnotsupp_prep are refused with
 * -EOPNOTSUPP at submission until their operations are built. */
const struct io_issue_def io_issue_defs[] = {
	/* IORING_OP_NOP */ {.audit_skip = 1, .iopoll = 1, .async_size = 0, .issue = io_nop, .prep = io_nop_prep},
	/* IORING_OP_READV */ {.needs_file = 1, .plug = 1, .unbound_nonreg_file = 1, .pollin = 1, .buffer_select = 1, .audit_skip = 1, .ioprio = 1, .iopoll = 1, .iopoll_queue = 1, .vectored = 1, .async_size = 160, .issue = io_read, .prep = io_prep_readv},
	/* IORING_OP_WRITEV */ {.needs_file = 1, .plug = 1, .hash_reg_file = 1, .unbound_nonreg_file = 1, .pollout = 1, .audit_skip = 1, .ioprio = 1, .iopoll = 1, .iopoll_queue = 1, .vectored = 1, .async_size = 160, .issue = io_write, .prep = io_prep_writev},
	/* IORING_OP_FSYNC */ {.needs_file = 1, .audit_skip = 1, .async_size = 0, .issue = io_fsync, .prep = io_fsync_prep},
	/* IORING_OP_READ_FIXED */ {.needs_file = 1, .plug = 1, .unbound_nonreg_file = 1, .pollin = 1, .audit_skip = 1, .ioprio = 1, .iopoll = 1, .iopoll_queue = 1, .async_size = 160, .issue = io_read, .prep = io_prep_read_fixed},
	/* IORING_OP_WRITE_FIXED */ {.needs_file = 1, .plug = 1, .hash_reg_file = 1, .unbound_nonreg_file = 1, .pollout = 1, .audit_skip = 1, .ioprio = 1, .iopoll = 1, .iopoll_queue = 1, .async_size = 160, .issue = io_write, .prep = io_prep_write_fixed},
	/* IORING_OP_POLL_ADD */ {.needs_file = 1, .unbound_nonreg_file = 1, .audit_skip = 1, .async_size = 0, .issue = io_poll_add, .prep = io_poll_add_prep},
	/* IORING_OP_POLL_REMOVE */ {.audit_skip = 1, .async_size = 0, .issue = io_poll_remove, .prep = io_poll_remove_prep},
	/* IORING_OP_SYNC_FILE_RANGE */ {.needs_file = 1, .audit_skip = 1, .async_size = 0, .issue = io_sync_file_range, .prep = io_sfr_prep},
	/* IORING_OP_SENDMSG */ {.needs_file = 1, .unbound_nonreg_file = 1, .pollout = 1, .ioprio = 1, .async_size = 288, .issue = io_sendmsg, .prep = io_sendmsg_prep},
	/* IORING_OP_RECVMSG */ {.needs_file = 1, .unbound_nonreg_file = 1, .pollin = 1, .buffer_select = 1, .ioprio = 1, .async_size = 288, .issue = io_recvmsg, .prep = io_recvmsg_prep},
	/* IORING_OP_TIMEOUT */ {.audit_skip = 1, .async_size = 96, .issue = io_timeout, .prep = io_timeout_prep},
	/* IORING_OP_TIMEOUT_REMOVE */ {.audit_skip = 1, .async_size = 0, .issue = io_timeout_remove, .prep = io_timeout_remove_prep},
	/* IORING_OP_ACCEPT */ {.needs_file = 1, .unbound_nonreg_file = 1, .pollin = 1, .poll_exclusive = 1, .ioprio = 1, .async_size = 0, .issue = io_accept, .prep = io_accept_prep},
	/* IORING_OP_ASYNC_CANCEL */ {.audit_skip = 1, .async_size = 0, .issue = io_async_cancel, .prep = io_async_cancel_prep},
	/* IORING_OP_LINK_TIMEOUT */ {.audit_skip = 1, .async_size = 96, .issue = io_no_issue, .prep = io_link_timeout_prep},
	/* IORING_OP_CONNECT */ {.needs_file = 1, .unbound_nonreg_file = 1, .pollout = 1, .async_size = 128, .issue = io_connect, .prep = io_connect_prep},
	/* IORING_OP_FALLOCATE */ {.needs_file = 1, .hash_reg_file = 1, .async_size = 0, .issue = io_fallocate, .prep = io_fallocate_prep},
	/* IORING_OP_OPENAT */ {.async_size = 0, .issue = io_openat, .prep = io_openat_prep},
	/* IORING_OP_CLOSE */ {.async_size = 0, .issue = io_close, .prep = io_close_prep},
	/* IORING_OP_FILES_UPDATE */ {.audit_skip = 1, .iopoll = 1, .async_size = 0, .issue = io_files_update, .prep = io_files_update_prep},
	/* IORING_OP_STATX */ {.audit_skip = 1, .async_size = 0, .issue = io_statx, .prep = io_statx_prep},
	/* IORING_OP_READ */ {.needs_file = 1, .plug = 1, .unbound_nonreg_file = 1, .pollin = 1, .buffer_select = 1, .audit_skip = 1, .ioprio = 1, .iopoll = 1, .iopoll_queue = 1, .async_size = 160, .issue = io_read, .prep = io_prep_read},
	/* IORING_OP_WRITE */ {.needs_file = 1, .plug = 1, .hash_reg_file = 1, .unbound_nonreg_file = 1, .pollout = 1, .audit_skip = 1, .ioprio = 1, .iopoll = 1, .iopoll_queue = 1, .async_size = 160, .issue = io_write, .prep = io_prep_write},
	/* IORING_OP_FADVISE */ {.needs_file = 1, .audit_skip = 1, .async_size = 0, .issue = io_fadvise, .prep = io_fadvise_prep},
	/* IORING_OP_MADVISE */ {.audit_skip = 1, .async_size = 0, .issue = io_madvise, .prep = io_madvise_prep},
	/* IORING_OP_SEND */ {.needs_file = 1, .unbound_nonreg_file = 1, .pollout = 1, .buffer_select = 1, .audit_skip = 1, .ioprio = 1, .async_size = 288, .issue = io_send, .prep = io_sendmsg_prep},
	/* IORING_OP_RECV */ {.needs_file = 1, .unbound_nonreg_file = 1, .pollin = 1, .buffer_select = 1, .audit_skip = 1, .ioprio = 1, .async_size = 288, .issue = io_recv, .prep = io_recvmsg_prep},
	/* IORING_OP_OPENAT2 */ {.async_size = 0, .issue = io_openat2, .prep = io_openat2_prep},
	/* IORING_OP_EPOLL_CTL */ {.unbound_nonreg_file = 1, .audit_skip = 1, .async_size = 0, .issue = io_epoll_ctl, .prep = io_epoll_ctl_prep},
	/* IORING_OP_SPLICE */ {.needs_file = 1, .hash_reg_file = 1, .unbound_nonreg_file = 1, .audit_skip = 1, .async_size = 0, .issue = io_splice, .prep = io_splice_prep},
	/* IORING_OP_PROVIDE_BUFFERS */ {.audit_skip = 1, .iopoll = 1, .async_size = 0, .issue = io_provide_buffers, .prep = io_provide_buffers_prep},
	/* IORING_OP_REMOVE_BUFFERS */ {.audit_skip = 1, .iopoll = 1, .async_size = 0, .issue = io_remove_buffers, .prep = io_remove_buffers_prep},
	/* IORING_OP_TEE */ {.needs_file = 1, .hash_reg_file = 1, .unbound_nonreg_file = 1, .audit_skip = 1, .async_size = 0, .issue = io_tee, .prep = io_tee_prep},
	/* IORING_OP_SHUTDOWN */ {.needs_file = 1, .async_size = 0, .issue = io_shutdown, .prep = io_shutdown_prep},
	/* IORING_OP_RENAMEAT */ {.async_size = 0, .issue = io_renameat, .prep = io_renameat_prep},
	/* IORING_OP_UNLINKAT */ {.async_size = 0, .issue = io_unlinkat, .prep = io_unlinkat_prep},
	/* IORING_OP_MKDIRAT */ {.async_size = 0, .issue = io_mkdirat, .prep = io_mkdirat_prep},
	/* IORING_OP_SYMLINKAT */ {.async_size = 0, .issue = io_symlinkat, .prep = io_symlinkat_prep},
	/* IORING_OP_LINKAT */ {.async_size = 0, .issue = io_linkat, .prep = io_linkat_prep},
	/* IORING_OP_MSG_RING */ {.needs_file = 1, .iopoll = 1, .async_size = 0, .issue = io_msg_ring, .prep = io_msg_ring_prep},
	/* IORING_OP_FSETXATTR */ {.needs_file = 1, .async_size = 0, .issue = io_fsetxattr, .prep = io_fsetxattr_prep},
	/* IORING_OP_SETXATTR */ {.async_size = 0, .issue = io_setxattr, .prep = io_setxattr_prep},
	/* IORING_OP_FGETXATTR */ {.needs_file = 1, .async_size = 0, .issue = io_fgetxattr, .prep = io_fgetxattr_prep},
	/* IORING_OP_GETXATTR */ {.async_size = 0, .issue = io_getxattr, .prep = io_getxattr_prep},
	/* IORING_OP_SOCKET */ {.audit_skip = 1, .async_size = 0, .issue = io_socket, .prep = io_socket_prep},
	/* IORING_OP_URING_CMD */ {.needs_file = 1, .plug = 1, .iopoll = 1, .iopoll_queue = 1, .async_size = 128, .issue = io_uring_cmd, .prep = io_uring_cmd_prep},
	/* IORING_OP_SEND_ZC */ {.needs_file = 1, .unbound_nonreg_file = 1, .pollout = 1, .audit_skip = 1, .ioprio = 1, .async_size = 288, .issue = io_send_zc, .prep = io_send_zc_prep},
	/* IORING_OP_SENDMSG_ZC */ {.needs_file = 1, .unbound_nonreg_file = 1, .pollout = 1, .ioprio = 1, .async_size = 288, .issue = io_sendmsg_zc, .prep = io_send_zc_prep},
	/* IORING_OP_READ_MULTISHOT */ {.needs_file = 1, .unbound_nonreg_file = 1, .pollin = 1, .buffer_select = 1, .audit_skip = 1, .async_size = 160, .issue = nullptr, .prep = io_eopnotsupp_prep},
	/* IORING_OP_WAITID */ {.async_size = 96, .issue = io_waitid, .prep = io_waitid_prep},
	/* IORING_OP_FUTEX_WAIT */ {.async_size = 0, .issue = io_futex_wait, .prep = io_futex_prep},
	/* IORING_OP_FUTEX_WAKE */ {.async_size = 0, .issue = io_futex_wake, .prep = io_futex_prep},
	/* IORING_OP_FUTEX_WAITV */ {.async_size = 0, .issue = io_futexv_wait, .prep = io_futexv_prep},
	/* IORING_OP_FIXED_FD_INSTALL */ {.needs_file = 1, .async_size = 0, .issue = io_install_fixed_fd, .prep = io_install_fixed_fd_prep},
	/* IORING_OP_FTRUNCATE */ {.needs_file = 1, .hash_reg_file = 1, .async_size = 0, .issue = io_ftruncate, .prep = io_ftruncate_prep},
	/* IORING_OP_BIND */ {.needs_file = 1, .async_size = 128, .issue = io_bind, .prep = io_bind_prep},
	/* IORING_OP_LISTEN */ {.needs_file = 1, .async_size = 288, .issue = io_listen, .prep = io_listen_prep},
};
// The array takes its length from its rows, so an opcode added to the enumeration without a row
// stops the build. Only the count is checked, not the order: two swapped rows would still compile
// and send each opcode to the other's handlers. A new row therefore has to stand at the position
// equal to its opcode's value, and the label in front of it is no more than a reading aid.
static_assert(sizeof(io_issue_defs) / sizeof(io_issue_defs[0]) == IORING_OP_LAST);

// Row n describes opcode n, as in io_issue_defs, so a change of order in one table must be made in
// the other too. Callbacks left out of a row are null, which means the opcode has nothing of that
// kind to run: NOP has neither, OPENAT only a cleanup. The names are display text and need not
// match the constant exactly; the EPOLL row belongs to IORING_OP_EPOLL_CTL.
const struct io_cold_def io_cold_defs[] = {
	{.name = "NOP"},
	{.name = "READV", .cleanup = io_readv_writev_cleanup, .fail = io_rw_fail},
	{.name = "WRITEV", .cleanup = io_readv_writev_cleanup, .fail = io_rw_fail},
	{.name = "FSYNC"},
	{.name = "READ_FIXED", .cleanup = io_readv_writev_cleanup, .fail = io_rw_fail},
	{.name = "WRITE_FIXED", .cleanup = io_readv_writev_cleanup, .fail = io_rw_fail},
	{.name = "POLL_ADD"},
	{.name = "POLL_REMOVE"},
	{.name = "SYNC_FILE_RANGE"},
	{.name = "SENDMSG", .cleanup = io_sendmsg_recvmsg_cleanup, .fail = io_sendrecv_fail},
	{.name = "RECVMSG", .cleanup = io_sendmsg_recvmsg_cleanup, .fail = io_sendrecv_fail},
	{.name = "TIMEOUT"},
	{.name = "TIMEOUT_REMOVE"},
	{.name = "ACCEPT"},
	{.name = "ASYNC_CANCEL"},
	{.name = "LINK_TIMEOUT"},
	{.name = "CONNECT"},
	{.name = "FALLOCATE"},
	{.name = "OPENAT", .cleanup = io_open_cleanup},
	{.name = "CLOSE"},
	{.name = "FILES_UPDATE"},
	{.name = "STATX", .cleanup = io_statx_cleanup},
	{.name = "READ", .cleanup = io_readv_writev_cleanup, .fail = io_rw_fail},
	{.name = "WRITE", .cleanup = io_readv_writev_cleanup, .fail = io_rw_fail},
	{.name = "FADVISE"},
	{.name = "MADVISE"},
	{.name = "SEND", .cleanup = io_sendmsg_recvmsg_cleanup, .fail = io_sendrecv_fail},
	{.name = "RECV", .cleanup = io_sendmsg_recvmsg_cleanup, .fail = io_sendrecv_fail},
	{.name = "OPENAT2", .cleanup = io_open_cleanup},
	{.name = "EPOLL"},
	{.name = "SPLICE"},
	{.name = "PROVIDE_BUFFERS"},
	{.name = "REMOVE_BUFFERS"},
	{.name = "TEE"},
	{.name = "SHUTDOWN"},
	{.name = "RENAMEAT", .cleanup = io_path_cleanup},
	{.name = "UNLINKAT", .cleanup = io_path_cleanup},
	{.name = "MKDIRAT", .cleanup = io_path_cleanup},
	{.name = "SYMLINKAT", .cleanup = io_path_cleanup},
	{.name = "LINKAT", .cleanup = io_path_cleanup},
	{.name = "MSG_RING", .cleanup = io_msg_ring_cleanup},
	{.name = "FSETXATTR", .cleanup = io_xattr_cleanup},
	{.name = "SETXATTR", .cleanup = io_xattr_cleanup},
	{.name = "FGETXATTR", .cleanup = io_xattr_cleanup},
	{.name = "GETXATTR", .cleanup = io_xattr_cleanup},
	{.name = "SOCKET"},
	{.name = "URING_CMD"},
	{.name = "SEND_ZC", .cleanup = io_send_zc_cleanup, .fail = io_sendrecv_fail},
	{.name = "SENDMSG_ZC", .cleanup = io_send_zc_cleanup, .fail = io_sendrecv_fail},
	{.name = "READ_MULTISHOT"},
	{.name = "WAITID"},
	{.name = "FUTEX_WAIT"},
	{.name = "FUTEX_WAKE"},
	{.name = "FUTEX_WAITV"},
	{.name = "FIXED_FD_INSTALL"},
	{.name = "FTRUNCATE"},
	{.name = "BIND"},
	{.name = "LISTEN"},
};
// With both tables held to the same length, one comparison against IORING_OP_LAST is enough before
// indexing either of them.
static_assert(sizeof(io_cold_defs) / sizeof(io_cold_defs[0]) == IORING_OP_LAST);

extern "C" {

// The address of this function doubles as the mark of an unsupported opcode: io_uring_op_supported
// and io_uring_optable_init compare a row's prep with it. Another function returning the same
// error would not be recognised. READ_MULTISHOT is the row that uses it, and since its issue is
// null, a request of that kind must not get past preparation.
int io_eopnotsupp_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe) { return -EOPNOTSUPP; }

/* Entries that are never issued on their own (linked timeouts go with
 * the request they guard). */
int io_no_issue(struct io_kiocb *req, unsigned int issue_flags)
{
	// LINK_TIMEOUT names this function instead of leaving issue null, which satisfies the table
	// check at startup and turns a stray issue into a report rather than a jump through a null
	// pointer. The warning is printed once; later calls only return the error.
	WARN_ON_ONCE(1);
	// A negative result keeps the caller from taking the entry for one that ran, as IOU_OK would.
	return -ECANCELED;
}

// The result points at a string literal in the static table or at the fallback below, so it stays
// valid for good and must not be freed or written to.
const char *io_uring_get_opcode(u8 opcode)
{
	// An opcode is a byte and can exceed the table. With 58 rows, 22 gives "READ" and 57 gives
	// "LISTEN", while 58 to 255 take the fallback.
	if (opcode < IORING_OP_LAST)
		return io_cold_defs[opcode].name;
	// Unknown opcodes get printable text instead of null, so a caller can format the result
	// without testing it.
	return "INVALID";
}

// Support is read off the prepare handler, with no separate flag to keep in step: giving a row a
// real prep is what makes its opcode count as supported. LINK_TIMEOUT counts too, although it is
// not issued on its own, because its prep is a real one.
bool io_uring_op_supported(u8 opcode)
{
	// The bound has to come first: the short circuit keeps an opcode of 58 or more from reading
	// past the table.
	return opcode < IORING_OP_LAST && io_issue_defs[opcode].prep != io_eopnotsupp_prep;
}

/* Per-request state that must survive from prepare to the last issue.
 * True when memory ran out. */
bool io_alloc_async_data(struct io_kiocb *req)
{
	// The opcode is used as an index without a check, so it must have been found below
	// IORING_OP_LAST before this is called.
	const struct io_issue_def *def = &io_issue_defs[req->opcode];

	// A size of 0 in the row says the opcode keeps no state of this kind, so its handlers have no
	// business here. POLL_ADD is such a row: when it needs a second wait entry, the poll code
	// allocates that itself and stores it in async_data.
	WARN_ON_ONCE(!def->async_size);
	// GFP_KERNEL may sleep, so no spinlock may be held here. The memory is not cleared, and the
	// handler must fill in every field it later reads. The old pointer is overwritten unseen, so
	// the request must not already own a buffer. The size comes from the row, for example 160
	// bytes for READ and 96 for TIMEOUT, and must cover the structure the handler puts there.
	req->async_data = kmalloc(def->async_size, GFP_KERNEL);
	// On failure the flag stays unset and the pointer is null, so the request does not claim a
	// buffer it lacks.
	if (!req->async_data)
		return true;
	// Set only once the pointer is good, since the flag is what says that async_data holds an
	// allocation.
	req->flags |= REQ_F_ASYNC_DATA;
	return false;
}

// Nothing is set up here: both tables are constant, and this pass only checks their contents,
// which the assertions on their lengths cannot see. It is of use only if it runs before the first
// request is prepared.
void io_uring_optable_init(void)
{
	// One index walks both tables, which relies on their equal length.
	for (unsigned int i = 0; i < IORING_OP_LAST; i++) {
		// Every row needs a prepare handler, even a refused opcode, which names
		// io_eopnotsupp_prep. A row without one is fatal here instead of at the first request that
		// uses it.
		BUG_ON(!io_issue_defs[i].prep);
		// A null issue is accepted only in rows that refuse at preparation, as READ_MULTISHOT
		// does. Once such a row gets a real prep, it must get an issue handler along with it.
		if (io_issue_defs[i].prep != io_eopnotsupp_prep)
			BUG_ON(!io_issue_defs[i].issue);
		// A missing name merely warns, because no operation depends on it, but io_uring_get_opcode
		// would then return null for that opcode. Several missing names still produce a single
		// warning.
		WARN_ON_ONCE(!io_cold_defs[i].name);
	}
}

} // extern "C"
