/* The standard line discipline: per-terminal state and the entry points
 * other disciplines and the console start-up use. */
#pragma once

#include <korvu/bits.h>
#include <korvu/mutex.h>
#include <korvu/types.h>

struct tty_struct;
struct tty_ldisc_ops;

/* Both rings are this big; indices only grow and are taken modulo it. */
#define N_TTY_BUF_SIZE 4096

/*
 * One terminal's input and echo state while the discipline is attached
 * (the terminal's disc_data).
 *
 * The read ring has one producer, the receive path run by the flip-buffer
 * worker, and one consumer, the reader holding atomic_read_lock; they meet
 * through read_tail (acquire on the receive side, release by the reader)
 * and commit_head/canon_head (release by the receive side). The echo ring
 * is appended by the receive path without a lock; everything that writes
 * to the driver holds output_lock, which also guards the echo consumer side
 * and the output columns.
 */
struct n_tty_data {
	/* receive side */
	size_t read_head;
	size_t commit_head;
	size_t canon_head;
	size_t echo_head;
	size_t echo_commit;
	size_t echo_mark;
	DECLARE_BITMAP(char_map, 256);

	unsigned long overrun_time;
	unsigned int num_overrun;

	bool no_room;

	/* modes and editing state */
	unsigned char lnext : 1, erasing : 1, raw : 1, real_raw : 1, icanon : 1;
	unsigned char push : 1;

	u8 read_buf[N_TTY_BUF_SIZE];
	DECLARE_BITMAP(read_flags, N_TTY_BUF_SIZE);
	u8 echo_buf[N_TTY_BUF_SIZE];

	/* consumer side */
	size_t read_tail;
	size_t line_start;

	size_t lookahead_count;

	/* output columns, under output_lock */
	unsigned int column;
	unsigned int canon_column;
	size_t echo_tail;

	struct mutex atomic_read_lock;
	struct mutex output_lock;
};

extern "C" {
void n_tty_init(void);
void n_tty_inherit_ops(struct tty_ldisc_ops *ops);

}
