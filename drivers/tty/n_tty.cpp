/*
 * The standard line discipline: canonical and raw input with the editing
 * characters, echo, output processing, the signal characters, START/STOP
 * flow control, input error marking and the packet-mode notifications a
 * pseudo-terminal master reads.
 *
 * Data model. Each terminal with the discipline attached owns one
 * n_tty_data (its disc_data) holding two 4096-byte rings:
 * - the read ring, filled by the receive path (the port's flip-buffer
 *   worker, one at a time per terminal) and emptied by the reader holding
 *   atomic_read_lock. read_head is the producer index; commit_head is what
 *   raw readers may see; canon_head ends the last complete canonical line;
 *   read_tail is the consumer index. Slots whose byte ends a canonical line
 *   have their bit set in read_flags; a line end holding 0 is an
 *   end-of-file marker, never delivered.
 * - the echo ring, appended by the receive path alone and emptied under
 *   output_lock by whoever next writes to the driver. Byte 0xFF opens an
 *   operation (see the ECHO_OP_* values).
 * Indices are free-running counters; slot i is i mod 4096, the fill is
 * head minus tail. They go back to 0 only on a flush.
 *
 * Locking. Receive, read, write and poll hold the terminal's termios_rwsem
 * for reading; mode changes, flushes, the input-queue count and close hold
 * it for writing; a signal character upgrades it around its flush. Every
 * write to the driver (echo processing and user writes) holds output_lock,
 * which also guards column, canon_column and the echo consumer indices.
 */

#include <korvu/n_tty.h>

#include <korvu/barrier.h>
#include <korvu/bitops.h>
#include <korvu/ctype.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/find.h>
#include <korvu/fs.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/mutex.h>
#include <korvu/pid.h>
#include <korvu/poll.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/signal.h>
#include <korvu/string.h>
#include <korvu/termios.h>
#include <korvu/tty.h>
#include <korvu/tty_buffer.h>
#include <korvu/tty_flip.h>
#include <korvu/tty_ldisc.h>
#include <korvu/uaccess.h>
#include <korvu/slab.h>
#include <korvu/wait.h>
#include <uapi/korvu/ioctls.h>

/* Band codes of SIGIO sent to the terminal's async readers. */
#define NTTY_POLL_IN 1
#define NTTY_POLL_OUT 2

/* Throttle the sender when fewer bytes than this are free; let it go on
 * when no more than this many are left unread. */
constexpr size_t TTY_THRESHOLD_THROTTLE = 128;
constexpr size_t TTY_THRESHOLD_UNTHROTTLE = 128;

/* Writers are told they may go on below this many queued driver bytes. */
constexpr unsigned int NTTY_WAKEUP_CHARS = 256;

/* Echo ring operations: 0xFF followed by one of these. */
constexpr u8 ECHO_OP_START = 0xff;
constexpr u8 ECHO_OP_MOVE_BACK_COL = 0x80;
constexpr u8 ECHO_OP_SET_CANON_COL = 0x81;
constexpr u8 ECHO_OP_ERASE_TAB = 0x82;

/* Echoes go out in blocks so that typing does not call the driver for
 * every key; a stalled driver never lets the ring overflow. */
constexpr size_t ECHO_COMMIT_WATERMARK = 256;
constexpr size_t ECHO_BLOCK = 256;
constexpr size_t ECHO_DISCARD_WATERMARK = N_TTY_BUF_SIZE - (ECHO_BLOCK + 32);

/* Packet-mode status bits and the lead byte of ordinary data. */
constexpr u8 PKT_DATA = 0x00;
constexpr u8 PKT_FLUSHREAD = 0x01;

/* The output-queue request; the input queue is asked with FIONREAD. */
constexpr unsigned int NTTY_TIOCOUTQ = 0x5411;

static_assert((N_TTY_BUF_SIZE & (N_TTY_BUF_SIZE - 1)) == 0);

/* ---- mode bits and ring helpers ---- */

static inline bool iflag(const struct tty_struct *tty, unsigned int f) { return tty->termios.c_iflag & f; }
static inline bool oflag(const struct tty_struct *tty, unsigned int f) { return tty->termios.c_oflag & f; }
static inline bool lflag(const struct tty_struct *tty, unsigned int f) { return tty->termios.c_lflag & f; }
static inline u8 cc(const struct tty_struct *tty, int idx) { return tty->termios.c_cc[idx]; }

static inline bool tabs_expand(const struct tty_struct *tty)
{
	return (tty->termios.c_oflag & TABDLY) == TAB3;
}

static inline struct n_tty_data *ldata_of(const struct tty_struct *tty)
{
	return static_cast<struct n_tty_data *>(tty->disc_data);
}

static inline size_t ring_slot(size_t i) { return i & (N_TTY_BUF_SIZE - 1); }

static inline size_t read_cnt(const struct n_tty_data *ldata)
{
	return ldata->read_head - ldata->read_tail;
}

static inline u8 read_buf(const struct n_tty_data *ldata, size_t i)
{
	return ldata->read_buf[ring_slot(i)];
}

static inline u8 *read_buf_addr(struct n_tty_data *ldata, size_t i)
{
	return &ldata->read_buf[ring_slot(i)];
}

static inline u8 echo_buf(const struct n_tty_data *ldata, size_t i)
{
	smp_rmb(); /* pairs with the barrier of add_echo_byte */
	return ldata->echo_buf[ring_slot(i)];
}

/* A UTF-8 continuation byte never starts a character of its own. */
static inline bool is_utf8_continuation(u8 c) { return (c & 0xc0) == 0x80; }

static inline bool is_continuation(u8 c, const struct tty_struct *tty)
{
	return iflag(tty, IUTF8) && is_utf8_continuation(c);
}

/* Control characters are C0 and DEL only: bytes 0x80-0x9F are UTF-8
 * continuation bytes far more often than C1 controls, and echoing them
 * as ^X would break every multi-byte character. */
static inline bool is_ctrl(u8 c) { return c < 0x20 || c == 0x7f; }

/* Characters the reader may take now: whole lines in canonical mode. */
static inline size_t chars_available(const struct n_tty_data *ldata)
{
	size_t head = ldata->icanon ? ldata->canon_head : ldata->commit_head;

	return head - ldata->read_tail;
}

static inline void set_flow_change(struct tty_struct *tty, int val)
{
	WRITE_ONCE(tty->flow_change, val);
	smp_mb();
}

static inline bool tty_io_nonblock(const struct tty_struct *tty, const struct file *file)
{
	return (file->f_flags & O_NONBLOCK) || test_bit(TTYF_LDISC_CHANGING, &tty->flags);
}

static inline bool output_stopped_by_char(const struct tty_struct *tty)
{
	return tty->flow.stopped && !tty->flow.tco_stopped;
}

static void zero_buffer(const struct tty_struct *tty, u8 *buffer, size_t size)
{
	/* A password typed without echo does not linger in the ring. */
	if (lflag(tty, ICANON) && !lflag(tty, ECHO))
		memset(buffer, 0, size);
}

static DEFINE_RATELIMIT_STATE(kick_itty_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
static DEFINE_RATELIMIT_STATE(kick_halted_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

/* Re-queue the flip-buffer worker the receive path turned away for lack
 * of room. */
static void n_tty_kick_worker(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (!READ_ONCE(ldata->no_room))
		return;
	WRITE_ONCE(ldata->no_room, false);

	if (!tty->port->itty && __ratelimit(&kick_itty_rs))
		pr_warn("scheduling with invalid itty\n");
	if (test_bit(TTYF_LDISC_HALTED, &tty->flags) && __ratelimit(&kick_halted_rs))
		pr_warn("scheduling buffer work for halted ldisc\n");
	tty_buffer_restart_work(tty->port);
}

static void n_tty_check_unthrottle(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
		/* The peer's writer, not a throttle, waits for the room. */
		if (chars_available(ldata) > TTY_THRESHOLD_UNTHROTTLE)
			return;
		n_tty_kick_worker(tty);
		tty_wakeup(tty->link);
		return;
	}

	for (;;) {
		set_flow_change(tty, TTY_UNTHROTTLE_SAFE);
		if (chars_available(ldata) > TTY_THRESHOLD_UNTHROTTLE)
			break;
		n_tty_kick_worker(tty);
		if (tty_unthrottle_safe(tty))
			break;
	}
	WRITE_ONCE(tty->flow_change, TTY_FLOW_NO_CHANGE);
}

static void n_tty_check_throttle(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	/* An unfinished line must be able to grow up to its end. */
	if (ldata->icanon && ldata->canon_head == ldata->read_tail)
		return;

	for (;;) {
		set_flow_change(tty, TTY_THROTTLE_SAFE);
		if (N_TTY_BUF_SIZE - read_cnt(ldata) >= TTY_THRESHOLD_THROTTLE)
			break;
		if (tty_throttle_safe(tty))
			break;
	}
	WRITE_ONCE(tty->flow_change, TTY_FLOW_NO_CHANGE);
}

static inline void put_tty_queue(u8 c, struct n_tty_data *ldata)
{
	*read_buf_addr(ldata, ldata->read_head) = c;
	ldata->read_head++;
}

/* Empty the read ring. Caller holds termios_rwsem for writing. */
static void reset_buffer_flags(struct n_tty_data *ldata)
{
	ldata->read_head = ldata->canon_head = ldata->read_tail = 0;
	ldata->commit_head = 0;
	ldata->line_start = 0;
	ldata->lookahead_count = 0;
	ldata->erasing = 0;
	bitmap_zero(ldata->read_flags, N_TTY_BUF_SIZE);
	ldata->push = 0;
}

/* Tell a packet-mode master that the slave's input was thrown away. */
static void n_tty_packet_mode_flush(struct tty_struct *tty)
{
	if (!tty->link || !tty->link->ctrl.packet)
		return;

	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl.lock, flags);
	tty->ctrl.pktstatus |= PKT_FLUSHREAD;
	spin_unlock_irqrestore(&tty->ctrl.lock, flags);
	wake_up_interruptible(&tty->link->read_wait);
}

/* ---- echo ring and output processing ---- */

static inline void add_echo_byte(u8 c, struct n_tty_data *ldata)
{
	ldata->echo_buf[ring_slot(ldata->echo_head)] = c;
	smp_wmb(); /* the byte is in place before a processor sees the head */
	ldata->echo_head++;
}

static void echo_move_back_col(struct n_tty_data *ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_MOVE_BACK_COL, ldata);
}

static void echo_set_canon_col(struct n_tty_data *ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_SET_CANON_COL, ldata);
}

/* num_chars: columns back to the previous TAB (after_tab) or to the
 * line's start, where canon_column is added when the echo is processed. */
static void echo_erase_tab(unsigned int num_chars, bool after_tab, struct n_tty_data *ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_ERASE_TAB, ldata);
	u8 n = num_chars & 7;
	if (after_tab)
		n |= 0x80;
	add_echo_byte(n, ldata);
}

static void echo_char_raw(u8 c, struct n_tty_data *ldata)
{
	if (c == ECHO_OP_START)
		add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(c, ldata);
}

/* A control character other than TAB is marked to come out as ^X when
 * control characters are echoed that way. */
static void echo_char(u8 c, const struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (c == ECHO_OP_START) {
		add_echo_byte(ECHO_OP_START, ldata);
		add_echo_byte(ECHO_OP_START, ldata);
		return;
	}
	if (lflag(tty, ECHOCTL) && is_ctrl(c) && c != '\t')
		add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(c, ldata);
}

/* Leave a printing-erase sequence: close the backslash with a slash. */
static inline void finish_erasing(struct n_tty_data *ldata)
{
	if (ldata->erasing) {
		echo_char_raw('/', ldata);
		ldata->erasing = 0;
	}
}

/* The column after a byte written as it is: backspace moves back, a
 * printing byte that starts a character forward, control bytes not. */
static void track_column(u8 c, struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (c == '\b') {
		if (ldata->column > 0)
			ldata->column--;
	} else if (!is_ctrl(c) && !is_continuation(c, tty)) {
		ldata->column++;
	}
}

/*
 * Output one character with output processing and column tracking.
 * Returns the driver room used, or -1 when space is too small for the
 * character's expansion (nothing is output then). Caller holds
 * output_lock.
 */
static int do_output_char(u8 c, struct tty_struct *tty, int space)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (!space)
		return -1;

	switch (c) {
	case '\n':
		if (oflag(tty, ONLRET))
			ldata->column = 0;
		if (oflag(tty, ONLCR)) {
			if (space < 2)
				return -1;
			ldata->canon_column = ldata->column = 0;
			tty->ops->write(tty, reinterpret_cast<const u8 *>("\r\n"), 2);
			return 2;
		}
		ldata->canon_column = ldata->column;
		break;
	case '\r':
		if (oflag(tty, ONOCR) && ldata->column == 0)
			return 0;
		if (oflag(tty, OCRNL)) {
			c = '\n';
			if (oflag(tty, ONLRET))
				ldata->canon_column = ldata->column = 0;
			break;
		}
		ldata->canon_column = ldata->column = 0;
		break;
	case '\t': {
		int spaces = 8 - (ldata->column & 7);
		if (tabs_expand(tty)) {
			if (space < spaces)
				return -1;
			ldata->column += spaces;
			tty->ops->write(tty, reinterpret_cast<const u8 *>("        "), spaces);
			return spaces;
		}
		ldata->column += spaces;
		break;
	}
	default:
		if (!is_ctrl(c) && oflag(tty, OLCUC))
			c = toupper(c);
		track_column(c, tty);
		break;
	}

	tty_put_char(tty, c);
	return 1;
}

/* One character from a user write: 0 when output, -1 for lack of room. */
static int process_output(u8 c, struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	Guard<struct mutex> g(&ldata->output_lock);
	int space = tty_write_room(tty);
	return do_output_char(c, tty, space) < 0 ? -1 : 0;
}

/*
 * Write the longest prefix of buf that needs no translation in one driver
 * call, keeping the columns. Returns what the driver took.
 */
static ssize_t process_output_block(struct tty_struct *tty, const u8 *buf, size_t nr)
{
	struct n_tty_data *ldata = ldata_of(tty);
	size_t i;

	Guard<struct mutex> g(&ldata->output_lock);

	size_t space = tty_write_room(tty);
	if (!space)
		return 0;
	if (nr > space)
		nr = space;

	for (i = 0; i < nr; i++) {
		u8 c = buf[i];

		switch (c) {
		case '\n':
			if (oflag(tty, ONLRET))
				ldata->column = 0;
			if (oflag(tty, ONLCR))
				goto break_out;
			ldata->canon_column = ldata->column;
			break;
		case '\r':
			if (oflag(tty, ONOCR) && ldata->column == 0)
				goto break_out;
			if (oflag(tty, OCRNL))
				goto break_out;
			ldata->canon_column = ldata->column = 0;
			break;
		case '\t':
			goto break_out;
		default:
			if (!is_ctrl(c) && oflag(tty, OLCUC))
				goto break_out;
			track_column(c, tty);
			break;
		}
	}
break_out:
	return tty->ops->write(tty, buf, i);
}

/*
 * Turn committed echo bytes into driver output. Stops for lack of room
 * (the rest stays for the next pass) or at an operation whose bytes are
 * not all committed yet. Returns the driver room used. Caller holds
 * output_lock.
 */
static size_t __process_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);
	int space, old_space;
	size_t tail;

	old_space = space = tty_write_room(tty);

	tail = ldata->echo_tail;
	while (ring_slot(ldata->echo_commit) != ring_slot(tail)) {
		u8 c = echo_buf(ldata, tail);

		if (c == ECHO_OP_START) {
			bool no_space_left = false;

			if (ring_slot(ldata->echo_commit) == ring_slot(tail + 1))
				goto not_yet_stored;
			u8 op = echo_buf(ldata, tail + 1);

			switch (op) {
			case ECHO_OP_ERASE_TAB: {
				if (ring_slot(ldata->echo_commit) == ring_slot(tail + 2))
					goto not_yet_stored;
				unsigned int num_chars = echo_buf(ldata, tail + 2);
				if (!(num_chars & 0x80))
					num_chars += ldata->canon_column;
				int num_bs = 8 - (num_chars & 7);

				if (num_bs > space) {
					no_space_left = true;
					break;
				}
				space -= num_bs;
				while (num_bs--) {
					tty_put_char(tty, '\b');
					if (ldata->column > 0)
						ldata->column--;
				}
				tail += 3;
				break;
			}
			case ECHO_OP_SET_CANON_COL:
				ldata->canon_column = ldata->column;
				tail += 2;
				break;
			case ECHO_OP_MOVE_BACK_COL:
				if (ldata->column > 0)
					ldata->column--;
				tail += 2;
				break;
			case ECHO_OP_START:
				/* a literal 0xFF */
				if (!space) {
					no_space_left = true;
					break;
				}
				tty_put_char(tty, ECHO_OP_START);
				ldata->column++;
				space--;
				tail += 2;
				break;
			default:
				/* a control character shown as ^X */
				if (space < 2) {
					no_space_left = true;
					break;
				}
				tty_put_char(tty, '^');
				tty_put_char(tty, op ^ 0x40);
				ldata->column += 2;
				space -= 2;
				tail += 2;
				break;
			}
			if (no_space_left)
				break;
		} else {
			if (oflag(tty, OPOST)) {
				int retval = do_output_char(c, tty, space);
				if (retval < 0)
					break;
				space -= retval;
			} else {
				if (!space)
					break;
				tty_put_char(tty, c);
				space -= 1;
			}
			tail += 1;
		}
	}

	/* A driver that takes nothing must not let the ring run over before
	 * the next commit: drop the oldest whole entries. */
	while (ldata->echo_commit > tail && ldata->echo_commit - tail >= ECHO_DISCARD_WATERMARK) {
		if (echo_buf(ldata, tail) == ECHO_OP_START) {
			if (echo_buf(ldata, tail + 1) == ECHO_OP_ERASE_TAB)
				tail += 3;
			else
				tail += 2;
		} else {
			tail++;
		}
	}

not_yet_stored:
	ldata->echo_tail = tail;
	return old_space - space;
}

/* Let the driver send what echo processing put, outside output_lock. */
static void flush_echoed(struct tty_struct *tty, size_t echoed)
{
	if (echoed && tty->ops->flush_chars)
		tty->ops->flush_chars(tty);
}

/* After an echo: output only once a whole block has gathered. */
static void commit_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);
	size_t echoed;

	{
		Guard<struct mutex> g(&ldata->output_lock);
		size_t head = ldata->echo_head;
		ldata->echo_mark = head;
		size_t old = ldata->echo_commit - ldata->echo_tail;
		size_t nr = head - ldata->echo_tail;
		if (nr < ECHO_COMMIT_WATERMARK || (nr % ECHO_BLOCK > old % ECHO_BLOCK))
			return;

		ldata->echo_commit = head;
		echoed = __process_echoes(tty);
	}
	flush_echoed(tty, echoed);
}

/* Output everything recorded up to the last commit request. */
static void process_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);
	size_t echoed;

	if (ldata->echo_mark == ldata->echo_tail)
		return;

	{
		Guard<struct mutex> g(&ldata->output_lock);
		ldata->echo_commit = ldata->echo_mark;
		echoed = __process_echoes(tty);
	}
	flush_echoed(tty, echoed);
}

/* End of a receive batch: everything appended goes out now. */
static void flush_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if ((!lflag(tty, ECHO) && !lflag(tty, ECHONL)) || ldata->echo_commit == ldata->echo_head)
		return;

	Guard<struct mutex> g(&ldata->output_lock);
	ldata->echo_commit = ldata->echo_head;
	__process_echoes(tty);
}

/* ---- receive path ---- */

static void restart_output(struct tty_struct *tty)
{
	start_tty(tty);
	process_echoes(tty);
}

/* Line editing: erase one character, one word, or the whole line. */
static void eraser(u8 c, struct tty_struct *tty)
{
	enum class Kind { erase, werase, kill };
	struct n_tty_data *ldata = ldata_of(tty);
	Kind kill_type;
	size_t head;
	size_t cnt;
	int seen_alnums;

	if (ldata->read_head == ldata->canon_head)
		return;

	if (c == cc(tty, VERASE)) {
		kill_type = Kind::erase;
	} else if (c == cc(tty, VWERASE)) {
		kill_type = Kind::werase;
	} else {
		if (!lflag(tty, ECHO)) {
			ldata->read_head = ldata->canon_head;
			return;
		}
		if (!lflag(tty, ECHOK) || !lflag(tty, ECHOKE) || !lflag(tty, ECHOE)) {
			ldata->read_head = ldata->canon_head;
			finish_erasing(ldata);
			echo_char(cc(tty, VKILL), tty);
			/* ECHOK without ECHOKE shows the kill as a new line. */
			if (lflag(tty, ECHOK))
				echo_char_raw('\n', ldata);
			return;
		}
		kill_type = Kind::kill;
	}

	seen_alnums = 0;
	while (ldata->read_head != ldata->canon_head) {
		head = ldata->read_head;

		/* Step back over one whole, possibly multi-byte, character. */
		do {
			head--;
			c = read_buf(ldata, head);
		} while (is_continuation(c, tty) && head != ldata->canon_head);

		/* A character is never erased in part. */
		if (is_continuation(c, tty))
			break;

		if (kill_type == Kind::werase) {
			if (isalnum(c) || c == '_')
				seen_alnums++;
			else if (seen_alnums)
				break;
		}

		cnt = ldata->read_head - head;
		ldata->read_head = head;
		if (lflag(tty, ECHO)) {
			if (lflag(tty, ECHOPRT)) {
				if (!ldata->erasing) {
					echo_char_raw('\\', ldata);
					ldata->erasing = 1;
				}
				echo_char(c, tty);
				while (--cnt > 0) {
					head++;
					echo_char_raw(read_buf(ldata, head), ldata);
					echo_move_back_col(ldata);
				}
			} else if (kill_type == Kind::erase && !lflag(tty, ECHOE)) {
				echo_char(cc(tty, VERASE), tty);
			} else if (c == '\t') {
				unsigned int num_chars = 0;
				bool after_tab = false;
				size_t tail = ldata->read_head;

				/* Count the columns the line took up to the TAB,
				 * back to the previous TAB or the line's start;
				 * processing adds the start column in the latter
				 * case. */
				while (tail != ldata->canon_head) {
					tail--;
					c = read_buf(ldata, tail);
					if (c == '\t') {
						after_tab = true;
						break;
					} else if (is_ctrl(c)) {
						if (lflag(tty, ECHOCTL))
							num_chars += 2;
					} else if (!is_continuation(c, tty)) {
						num_chars++;
					}
				}
				echo_erase_tab(num_chars, after_tab, ldata);
			} else {
				if (is_ctrl(c) && lflag(tty, ECHOCTL)) {
					/* the ^ of ^X */
					echo_char_raw('\b', ldata);
					echo_char_raw(' ', ldata);
					echo_char_raw('\b', ldata);
				}
				if (!is_ctrl(c) || lflag(tty, ECHOCTL)) {
					echo_char_raw('\b', ldata);
					echo_char_raw(' ', ldata);
					echo_char_raw('\b', ldata);
				}
			}
		}
		if (kill_type == Kind::erase)
			break;
	}
	if (ldata->read_head == ldata->canon_head && lflag(tty, ECHO))
		finish_erasing(ldata);
}

static void __isig(int sig, struct tty_struct *tty)
{
	struct pid *tty_pgrp = tty_get_pgrp(tty);

	if (tty_pgrp) {
		kill_pgrp(tty_pgrp, sig, 1);
		put_pid(tty_pgrp);
	}
}

/*
 * Signal the foreground group and, unless told not to, throw away what is
 * queued in both directions. Caller holds termios_rwsem for reading; it is
 * held for writing around the flush.
 */
static void isig(int sig, struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (lflag(tty, NOFLSH)) {
		__isig(sig, tty);
		return;
	}

	up_read(&tty->termios_rwsem);
	down_write(&tty->termios_rwsem);

	__isig(sig, tty);

	mutex_lock(&ldata->output_lock);
	ldata->echo_head = ldata->echo_tail = 0;
	ldata->echo_mark = ldata->echo_commit = 0;
	mutex_unlock(&ldata->output_lock);

	tty_driver_flush_buffer(tty);
	reset_buffer_flags(ldata);
	n_tty_packet_mode_flush(tty);

	downgrade_write(&tty->termios_rwsem);
}

static void n_tty_receive_break(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (iflag(tty, IGNBRK))
		return;
	if (iflag(tty, BRKINT)) {
		isig(SIGINT, tty);
		return;
	}
	if (iflag(tty, PARMRK)) {
		put_tty_queue(0xff, ldata);
		put_tty_queue(0, ldata);
	}
	put_tty_queue(0, ldata);
}

static void n_tty_receive_overrun(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	ldata->num_overrun++;
	if (time_after(jiffies, ldata->overrun_time + HZ)) {
		pr_warn("%s %s: %u input overrun(s)\n", tty->driver->name, tty->name, ldata->num_overrun);
		ldata->overrun_time = jiffies;
		ldata->num_overrun = 0;
	}
}

static void n_tty_receive_parity_error(struct tty_struct *tty, u8 c)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (iflag(tty, INPCK)) {
		if (iflag(tty, IGNPAR))
			return;
		if (iflag(tty, PARMRK)) {
			put_tty_queue(0xff, ldata);
			put_tty_queue(0, ldata);
			put_tty_queue(c, ldata);
		} else {
			put_tty_queue(0, ldata);
		}
	} else {
		put_tty_queue(c, ldata);
	}
}

static void n_tty_receive_char_flagged(struct tty_struct *tty, u8 c, u8 flag)
{
	switch (flag) {
	case TTY_BREAK:
		n_tty_receive_break(tty);
		break;
	case TTY_PARITY:
	case TTY_FRAME:
		n_tty_receive_parity_error(tty, c);
		break;
	case TTY_OVERRUN:
		n_tty_receive_overrun(tty);
		break;
	default:
		pr_err("%s %s: unknown flag %u\n", tty->driver->name, tty->name, flag);
		break;
	}
}

static void n_tty_receive_signal_char(struct tty_struct *tty, int signal, u8 c)
{
	isig(signal, tty);
	if (iflag(tty, IXON))
		start_tty(tty);
	if (lflag(tty, ECHO)) {
		echo_char(c, tty);
		commit_echoes(tty);
	} else {
		process_echoes(tty);
	}
}

/* A line end: the line becomes readable in canonical mode. */
static void n_tty_receive_handle_newline(struct tty_struct *tty, u8 c)
{
	struct n_tty_data *ldata = ldata_of(tty);

	set_bit(ring_slot(ldata->read_head), ldata->read_flags);
	put_tty_queue(c, ldata);
	smp_store_release(&ldata->canon_head, ldata->read_head);
	kill_fasync(&tty->fasync, SIGIO, NTTY_POLL_IN);
	wake_up_interruptible_poll(&tty->read_wait, POLLIN | POLLRDNORM);
}

/* The canonical editing characters; true when c was one of them. */
static bool n_tty_receive_char_canon(struct tty_struct *tty, u8 c)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (c == cc(tty, VERASE) || c == cc(tty, VKILL) || (c == cc(tty, VWERASE) && lflag(tty, IEXTEN))) {
		eraser(c, tty);
		commit_echoes(tty);
		return true;
	}

	if (c == cc(tty, VLNEXT) && lflag(tty, IEXTEN)) {
		ldata->lnext = 1;
		if (lflag(tty, ECHO)) {
			finish_erasing(ldata);
			if (lflag(tty, ECHOCTL)) {
				echo_char_raw('^', ldata);
				echo_char_raw('\b', ldata);
				commit_echoes(tty);
			}
		}
		return true;
	}

	if (c == cc(tty, VREPRINT) && lflag(tty, ECHO) && lflag(tty, IEXTEN)) {
		finish_erasing(ldata);
		echo_char(c, tty);
		echo_char_raw('\n', ldata);
		for (size_t tail = ldata->canon_head; tail != ldata->read_head; tail++)
			echo_char(read_buf(ldata, tail), tty);
		commit_echoes(tty);
		return true;
	}

	if (c == '\n') {
		if (lflag(tty, ECHO) || lflag(tty, ECHONL)) {
			echo_char_raw('\n', ldata);
			commit_echoes(tty);
		}
		n_tty_receive_handle_newline(tty, c);
		return true;
	}

	if (c == cc(tty, VEOF)) {
		/* stored as a 0 line end, never delivered or echoed */
		n_tty_receive_handle_newline(tty, 0);
		return true;
	}

	if (c == cc(tty, VEOL) || (c == cc(tty, VEOL2) && lflag(tty, IEXTEN))) {
		if (lflag(tty, ECHO)) {
			if (ldata->canon_head == ldata->read_head)
				echo_set_canon_col(ldata);
			echo_char(c, tty);
			commit_echoes(tty);
		}
		if (c == 0xff && iflag(tty, PARMRK))
			put_tty_queue(c, ldata);
		n_tty_receive_handle_newline(tty, c);
		return true;
	}

	return false;
}

/* Echo a character that is kept as data and store it. A 0xFF is doubled
 * under PARMRK, so that it is told from an error mark. */
static void echo_and_store(struct tty_struct *tty, u8 c, bool nl_raw)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (lflag(tty, ECHO)) {
		finish_erasing(ldata);
		if (nl_raw) {
			echo_char_raw('\n', ldata);
		} else {
			/* Record the column of the line's first character. */
			if (ldata->canon_head == ldata->read_head)
				echo_set_canon_col(ldata);
			echo_char(c, tty);
		}
		commit_echoes(tty);
	}
	if (c == 0xff && iflag(tty, PARMRK))
		put_tty_queue(c, ldata);
	put_tty_queue(c, ldata);
}

static void n_tty_receive_char_special(struct tty_struct *tty, u8 c, bool lookahead_done)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (iflag(tty, IXON)) {
		/* START wins when both are the same character. */
		if (c == cc(tty, VSTART)) {
			if (!lookahead_done)
				restart_output(tty);
			return;
		}
		if (c == cc(tty, VSTOP)) {
			if (!lookahead_done)
				stop_tty(tty);
			return;
		}
	}

	if (lflag(tty, ISIG)) {
		if (c == cc(tty, VINTR)) {
			n_tty_receive_signal_char(tty, SIGINT, c);
			return;
		}
		if (c == cc(tty, VQUIT)) {
			n_tty_receive_signal_char(tty, SIGQUIT, c);
			return;
		}
		if (c == cc(tty, VSUSP)) {
			n_tty_receive_signal_char(tty, SIGTSTP, c);
			return;
		}
	}

	if (output_stopped_by_char(tty) && iflag(tty, IXON) && iflag(tty, IXANY))
		restart_output(tty);

	if (c == '\r') {
		if (iflag(tty, IGNCR))
			return;
		if (iflag(tty, ICRNL))
			c = '\n';
	} else if (c == '\n' && iflag(tty, INLCR)) {
		c = '\r';
	}

	if (ldata->icanon && n_tty_receive_char_canon(tty, c))
		return;

	echo_and_store(tty, c, c == '\n');
}

static void n_tty_receive_char(struct tty_struct *tty, u8 c)
{
	if (output_stopped_by_char(tty) && iflag(tty, IXON) && iflag(tty, IXANY))
		restart_output(tty);
	echo_and_store(tty, c, false);
}

static inline u8 input_preops(const struct tty_struct *tty, u8 c)
{
	if (iflag(tty, ISTRIP))
		c &= 0x7f;
	if (iflag(tty, IUCLC) && lflag(tty, IEXTEN))
		c = tolower(c);
	return c;
}

static void n_tty_receive_buf_real_raw(const struct tty_struct *tty, const u8 *cp, size_t count)
{
	struct n_tty_data *ldata = ldata_of(tty);

	/* up to the ring's end, then from its start */
	size_t head = ring_slot(ldata->read_head);
	size_t n = min(count, N_TTY_BUF_SIZE - head);
	memcpy(read_buf_addr(ldata, head), cp, n);
	ldata->read_head += n;
	cp += n;
	count -= n;

	head = ring_slot(ldata->read_head);
	n = min(count, N_TTY_BUF_SIZE - head);
	memcpy(read_buf_addr(ldata, head), cp, n);
	ldata->read_head += n;
}

static void n_tty_receive_buf_raw(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	struct n_tty_data *ldata = ldata_of(tty);

	while (count--) {
		u8 flag = fp ? *fp++ : TTY_NORMAL;

		if (likely(flag == TTY_NORMAL))
			put_tty_queue(*cp++, ldata);
		else
			n_tty_receive_char_flagged(tty, *cp++, flag);
	}
}

/* The port is closing: only flow control still acts, nothing is kept. */
static void n_tty_receive_buf_closing(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count,
				      bool lookahead_done)
{
	while (count--) {
		u8 flag = fp ? *fp++ : TTY_NORMAL;
		u8 c = *cp++;

		if (flag != TTY_NORMAL)
			continue;
		c = input_preops(tty, c);
		if (!iflag(tty, IXON))
			continue;

		if (c == cc(tty, VSTART)) {
			if (!lookahead_done)
				restart_output(tty);
		} else if (c == cc(tty, VSTOP)) {
			if (!lookahead_done)
				stop_tty(tty);
		} else if (output_stopped_by_char(tty) && iflag(tty, IXANY) && c != cc(tty, VINTR) &&
			   c != cc(tty, VQUIT) && c != cc(tty, VSUSP)) {
			restart_output(tty);
		}
	}
}

static void n_tty_receive_buf_standard(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count,
				       bool lookahead_done)
{
	struct n_tty_data *ldata = ldata_of(tty);

	while (count--) {
		u8 c = *cp++;
		u8 flag = fp ? *fp++ : TTY_NORMAL;

		if (ldata->lnext) {
			ldata->lnext = 0;
			if (likely(flag == TTY_NORMAL))
				n_tty_receive_char(tty, input_preops(tty, c));
			else
				n_tty_receive_char_flagged(tty, c, flag);
			continue;
		}

		if (unlikely(flag != TTY_NORMAL)) {
			n_tty_receive_char_flagged(tty, c, flag);
			continue;
		}

		c = input_preops(tty, c);

		if (lflag(tty, EXTPROC)) {
			put_tty_queue(c, ldata);
			continue;
		}

		if (test_bit(c, ldata->char_map))
			n_tty_receive_char_special(tty, c, lookahead_done);
		else
			n_tty_receive_char(tty, c);
	}
}

/* Receive count bytes, all of which fit into the read ring. */
static void __receive_buf(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	struct n_tty_data *ldata = ldata_of(tty);
	bool preops = iflag(tty, ISTRIP) || (iflag(tty, IUCLC) && lflag(tty, IEXTEN));
	size_t la_count = min(ldata->lookahead_count, count);

	if (ldata->real_raw) {
		n_tty_receive_buf_real_raw(tty, cp, count);
	} else if (ldata->raw || (lflag(tty, EXTPROC) && !preops)) {
		n_tty_receive_buf_raw(tty, cp, fp, count);
	} else if (tty->closing && !lflag(tty, EXTPROC)) {
		if (la_count > 0)
			n_tty_receive_buf_closing(tty, cp, fp, la_count, true);
		if (count > la_count)
			n_tty_receive_buf_closing(tty, cp + la_count, fp ? fp + la_count : nullptr, count - la_count,
						  false);
	} else {
		if (la_count > 0)
			n_tty_receive_buf_standard(tty, cp, fp, la_count, true);
		if (count > la_count)
			n_tty_receive_buf_standard(tty, cp + la_count, fp ? fp + la_count : nullptr,
						   count - la_count, false);

		flush_echoes(tty);
		if (tty->ops->flush_chars)
			tty->ops->flush_chars(tty);
	}

	ldata->lookahead_count -= la_count;

	/* Canonical readers are woken by line ends alone. */
	if (ldata->icanon && !lflag(tty, EXTPROC))
		return;

	smp_store_release(&ldata->commit_head, ldata->read_head);

	if (read_cnt(ldata)) {
		kill_fasync(&tty->fasync, SIGIO, NTTY_POLL_IN);
		wake_up_interruptible_poll(&tty->read_wait, POLLIN | POLLRDNORM);
	}
}

/*
 * Take as much of the received bytes as the read ring has room for.
 *
 * In canonical mode without a complete line, a full ring keeps
 * overwriting its newest byte, so that an erase or a line end typed then
 * still takes effect. With flow, the worker stops when the ring is full
 * and no_room makes the reader restart it.
 */
static size_t n_tty_receive_buf_common(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count,
				       bool flow)
{
	struct n_tty_data *ldata = ldata_of(tty);
	size_t rcvd = 0;
	ssize_t room = 0;
	bool overflow = false;

	down_read(&tty->termios_rwsem);

	do {
		size_t tail = smp_load_acquire(&ldata->read_tail);

		room = N_TTY_BUF_SIZE - (ldata->read_head - tail);
		if (iflag(tty, PARMRK))
			room = DIV_ROUND_UP(room, 3);
		room--;
		if (room <= 0) {
			overflow = ldata->icanon && ldata->canon_head == tail;
			if (overflow) {
				/* The newest stored bytes make way for this one,
				 * which may take three slots when errors are
				 * marked: the ring never holds more than its size. */
				size_t need = iflag(tty, PARMRK) ? 3 : 1;
				while (N_TTY_BUF_SIZE - (ldata->read_head - tail) < need)
					ldata->read_head--;
			}
			room = overflow;
			WRITE_ONCE(ldata->no_room, flow && !room);
		} else {
			overflow = false;
		}

		size_t n = min(count, static_cast<size_t>(room));
		if (!n)
			break;

		/* Overflowing canonical input drops bytes marked with a parity
		 * error instead of storing them. */
		if (!overflow || !fp || *fp != TTY_PARITY)
			__receive_buf(tty, cp, fp, n);

		cp += n;
		if (fp)
			fp += n;
		count -= n;
		rcvd += n;
	} while (!test_bit(TTYF_LDISC_CHANGING, &tty->flags));

	tty->receive_room = room;

	if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
		/* An overflowing canonical line must not throttle a
		 * pseudo-terminal's writer: no read makes room before the line
		 * ends. */
		if (overflow) {
			set_flow_change(tty, TTY_UNTHROTTLE_SAFE);
			tty_unthrottle_safe(tty);
			WRITE_ONCE(tty->flow_change, TTY_FLOW_NO_CHANGE);
		}
	} else {
		n_tty_check_throttle(tty);
	}

	if (unlikely(READ_ONCE(ldata->no_room))) {
		/* A reader that emptied the ring meanwhile must not be missed. */
		smp_mb();
		if (!chars_available(ldata))
			n_tty_kick_worker(tty);
	}

	up_read(&tty->termios_rwsem);

	return rcvd;
}

static void n_tty_receive_buf(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	n_tty_receive_buf_common(tty, cp, fp, count, false);
}

static size_t n_tty_receive_buf2(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	return n_tty_receive_buf_common(tty, cp, fp, count, true);
}

/* Flow control for bytes the ring cannot take yet: they are received later
 * with their START/STOP already acted on. */
static void n_tty_lookahead_flow_ctrl(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	struct n_tty_data *ldata = ldata_of(tty);

	ldata->lookahead_count += count;

	if (!iflag(tty, IXON))
		return;

	while (count--) {
		u8 flag = fp ? *fp++ : TTY_NORMAL;
		u8 c = *cp++;

		if (flag != TTY_NORMAL)
			continue;
		if (c == cc(tty, VSTART))
			restart_output(tty);
		else if (c == cc(tty, VSTOP))
			stop_tty(tty);
	}
}

/* ---- modes ---- */

static void n_tty_set_termios(struct tty_struct *tty, const struct ktermios *old)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (!old || (old->c_lflag ^ tty->termios.c_lflag) & (ICANON | EXTPROC)) {
		bitmap_zero(ldata->read_flags, N_TTY_BUF_SIZE);
		ldata->line_start = ldata->read_tail;
		if (!lflag(tty, ICANON) || !read_cnt(ldata)) {
			ldata->canon_head = ldata->read_tail;
			ldata->push = 0;
		} else {
			/* What was typed so far becomes one line. */
			set_bit(ring_slot(ldata->read_head - 1), ldata->read_flags);
			ldata->canon_head = ldata->read_head;
			ldata->push = 1;
		}
		smp_store_release(&ldata->commit_head, ldata->read_head);
		ldata->erasing = 0;
		ldata->lnext = 0;
	}

	ldata->icanon = lflag(tty, ICANON);

	if (iflag(tty, ISTRIP) || iflag(tty, IUCLC) || iflag(tty, IGNCR) || iflag(tty, ICRNL) ||
	    iflag(tty, INLCR) || lflag(tty, ICANON) || iflag(tty, IXON) || lflag(tty, ISIG) ||
	    lflag(tty, ECHO) || iflag(tty, PARMRK)) {
		bitmap_zero(ldata->char_map, 256);

		if (iflag(tty, IGNCR) || iflag(tty, ICRNL))
			set_bit('\r', ldata->char_map);
		if (iflag(tty, INLCR))
			set_bit('\n', ldata->char_map);

		if (lflag(tty, ICANON)) {
			set_bit(cc(tty, VERASE), ldata->char_map);
			set_bit(cc(tty, VKILL), ldata->char_map);
			set_bit(cc(tty, VEOF), ldata->char_map);
			set_bit('\n', ldata->char_map);
			set_bit(cc(tty, VEOL), ldata->char_map);
			if (lflag(tty, IEXTEN)) {
				set_bit(cc(tty, VWERASE), ldata->char_map);
				set_bit(cc(tty, VLNEXT), ldata->char_map);
				set_bit(cc(tty, VEOL2), ldata->char_map);
				if (lflag(tty, ECHO))
					set_bit(cc(tty, VREPRINT), ldata->char_map);
			}
		}
		if (iflag(tty, IXON)) {
			set_bit(cc(tty, VSTART), ldata->char_map);
			set_bit(cc(tty, VSTOP), ldata->char_map);
		}
		if (lflag(tty, ISIG)) {
			set_bit(cc(tty, VINTR), ldata->char_map);
			set_bit(cc(tty, VQUIT), ldata->char_map);
			set_bit(cc(tty, VSUSP), ldata->char_map);
		}
		/* a disabled slot holds 0: 0 is never special */
		clear_bit(0, ldata->char_map);
		ldata->raw = 0;
		ldata->real_raw = 0;
	} else {
		ldata->raw = 1;
		ldata->real_raw = (iflag(tty, IGNBRK) || (!iflag(tty, BRKINT) && !iflag(tty, PARMRK))) &&
				  (iflag(tty, IGNPAR) || !iflag(tty, INPCK)) &&
				  (tty->driver->flags & TTYDRV_REAL_RAW);
	}

	/* Switching START/STOP off must not leave output stopped by a
	 * STOP character forever; the user's own stop stays. */
	if (!iflag(tty, IXON) && old && (old->c_iflag & IXON) && !tty->flow.tco_stopped)
		restart_output(tty);

	wake_up_interruptible(&tty->write_wait);
	wake_up_interruptible(&tty->read_wait);
}

/* ---- attach, detach, flush ---- */

static void n_tty_flush_buffer(struct tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	reset_buffer_flags(ldata_of(tty));
	n_tty_kick_worker(tty);
	n_tty_packet_mode_flush(tty);
	up_write(&tty->termios_rwsem);
}

static void n_tty_close(struct tty_struct *tty)
{
	n_tty_packet_mode_flush(tty);

	down_write(&tty->termios_rwsem);
	kvfree(tty->disc_data);
	tty->disc_data = nullptr;
	up_write(&tty->termios_rwsem);
}

static int n_tty_open(struct tty_struct *tty)
{
	/* Some 12 KiB: from the slab when it has them, else virtual memory. */
	auto *ldata = static_cast<struct n_tty_data *>(kvzalloc(sizeof(struct n_tty_data), GFP_KERNEL));

	if (!ldata)
		return -ENOMEM;

	ldata->overrun_time = jiffies;
	mutex_init(&ldata->atomic_read_lock);
	mutex_init(&ldata->output_lock);

	tty->disc_data = ldata;
	tty->closing = 0;
	/* flip-buffer work may run again */
	clear_bit(TTYF_LDISC_HALTED, &tty->flags);
	n_tty_set_termios(tty, nullptr);
	tty_unthrottle(tty);
	return 0;
}

/* ---- reading ---- */

static bool input_available_p(const struct tty_struct *tty, bool poll)
{
	const struct n_tty_data *ldata = ldata_of(tty);
	size_t amt = poll && !cc(tty, VTIME) && cc(tty, VMIN) ? cc(tty, VMIN) : 1;

	if (ldata->icanon && !lflag(tty, EXTPROC))
		return ldata->canon_head != ldata->read_tail;
	return ldata->commit_head - ldata->read_tail >= amt;
}

/* Copy n ring bytes from slot tail on, in at most two pieces, auditing
 * and zero-filling each. */
static void tty_copy(struct tty_struct *tty, u8 *to, size_t tail, size_t n)
{
	struct n_tty_data *ldata = ldata_of(tty);
	size_t size = N_TTY_BUF_SIZE - tail;
	u8 *from = read_buf_addr(ldata, tail);

	if (n > size) {
		tty_audit_add_data(tty, from, size);
		memcpy(to, from, size);
		zero_buffer(tty, from, size);
		to += size;
		n -= size;
		from = ldata->read_buf;
	}

	tty_audit_add_data(tty, from, n);
	memcpy(to, from, n);
	zero_buffer(tty, from, n);
}

/* Raw copy; true when more is published than was copied. Never wraps in
 * one call. Caller holds atomic_read_lock. */
static bool copy_from_read_buf(struct tty_struct *tty, u8 **kbp, size_t *nr)
{
	struct n_tty_data *ldata = ldata_of(tty);
	size_t head = smp_load_acquire(&ldata->commit_head);
	size_t tail = ring_slot(ldata->read_tail);
	size_t n = min3(head - ldata->read_tail, N_TTY_BUF_SIZE - tail, *nr);

	if (!n)
		return false;

	u8 *from = read_buf_addr(ldata, tail);
	memcpy(*kbp, from, n);
	bool is_eof = n == 1 && *from == cc(tty, VEOF);
	tty_audit_add_data(tty, from, n);
	zero_buffer(tty, from, n);
	smp_store_release(&ldata->read_tail, ldata->read_tail + n);

	/* With external processing a lone end-of-file reads as nothing. */
	if (lflag(tty, EXTPROC) && ldata->icanon && is_eof && head == ldata->read_tail)
		return false;

	*kbp += n;
	*nr -= n;

	return head != ldata->read_tail;
}

/*
 * Copy at most one canonical line. The line's end character is delivered
 * unless it is an end-of-file marker. True when the room ran out before
 * the line's end. Caller holds atomic_read_lock.
 */
static bool canon_copy_from_read_buf(struct tty_struct *tty, u8 **kbp, size_t *nr)
{
	struct n_tty_data *ldata = ldata_of(tty);
	size_t n, size, more, c;
	size_t eol;
	size_t tail, canon_head;
	bool found = false;

	if (!*nr)
		return false;

	canon_head = smp_load_acquire(&ldata->canon_head);
	n = min(*nr, canon_head - ldata->read_tail);

	tail = ring_slot(ldata->read_tail);
	size = min(tail + n, static_cast<size_t>(N_TTY_BUF_SIZE));

	eol = find_next_bit(ldata->read_flags, size, tail);
	more = n - (size - tail);
	if (eol == N_TTY_BUF_SIZE && more) {
		/* the line wraps: go on from the ring's start */
		eol = find_first_bit(ldata->read_flags, more);
		found = eol != more;
	} else {
		found = eol != size;
	}

	n = eol - tail;
	if (n > N_TTY_BUF_SIZE)
		n += N_TTY_BUF_SIZE;
	c = n + found;

	if (!found || read_buf(ldata, eol) != 0)
		n = c;

	tty_copy(tty, *kbp, tail, n);
	*kbp += n;
	*nr -= n;

	if (found)
		clear_bit(eol, ldata->read_flags);
	smp_store_release(&ldata->read_tail, ldata->read_tail + c);

	if (found) {
		if (!ldata->push)
			ldata->line_start = ldata->read_tail;
		else
			ldata->push = 0;
		tty_audit_push();
		return false;
	}

	/* No line end in room: more of the line is for the next call. */
	return ldata->read_tail != canon_head;
}

/* A line that exactly filled the reader's room may still owe its
 * end-of-file marker: consume it so the next read does not return 0. */
static void canon_skip_eof(struct n_tty_data *ldata)
{
	size_t tail, canon_head;

	canon_head = smp_load_acquire(&ldata->canon_head);
	tail = ldata->read_tail;

	if (tail == canon_head)
		return;
	if (!test_bit(ring_slot(tail), ldata->read_flags) || read_buf(ldata, tail) != 0)
		return;

	clear_bit(ring_slot(tail), ldata->read_flags);
	smp_store_release(&ldata->read_tail, tail + 1);
}

static int job_control(struct tty_struct *tty, struct file *file)
{
	/* The console redirection reads on behalf of nobody's job. */
	if (file->f_op->write_iter == redirected_tty_write)
		return 0;

	return __tty_check_change(tty, SIGTTIN);
}

/*
 * Read at most nr bytes into kbuf: one canonical line, or raw bytes under
 * the VMIN/VTIME rules. When a line or the published bytes do not fit,
 * returns with *cookie set and both atomic_read_lock and termios_rwsem
 * still held; the caller calls again with the same cookie and fresh room.
 */
static ssize_t n_tty_read(struct tty_struct *tty, struct file *file, u8 *kbuf, size_t nr, void **cookie,
			  unsigned long offset)
{
	struct n_tty_data *ldata = ldata_of(tty);
	u8 *kb = kbuf;
	DEFINE_WAIT_FUNC(wait, woken_wake_function);
	size_t minimum, time;
	ssize_t retval = 0;
	long timeout;
	bool packet;
	size_t old_tail;

	(void)offset;

	/* A continuation call: both locks are still held. */
	if (*cookie) {
		if (ldata->icanon && !lflag(tty, EXTPROC)) {
			if (!nr)
				canon_skip_eof(ldata);
			else if (canon_copy_from_read_buf(tty, &kb, &nr))
				return kb - kbuf;
		} else {
			if (copy_from_read_buf(tty, &kb, &nr))
				return kb - kbuf;
		}

		n_tty_kick_worker(tty);
		n_tty_check_unthrottle(tty);
		up_read(&tty->termios_rwsem);
		mutex_unlock(&ldata->atomic_read_lock);
		*cookie = nullptr;
		return kb - kbuf;
	}

	retval = job_control(tty, file);
	if (retval < 0)
		return retval;

	if (file->f_flags & O_NONBLOCK) {
		if (!mutex_trylock(&ldata->atomic_read_lock))
			return -EAGAIN;
	} else {
		if (mutex_lock_interruptible(&ldata->atomic_read_lock))
			return -ERESTARTSYS;
	}

	down_read(&tty->termios_rwsem);

	minimum = time = 0;
	timeout = MAX_SCHEDULE_TIMEOUT;
	if (!ldata->icanon) {
		minimum = cc(tty, VMIN);
		if (minimum) {
			time = (HZ / 10) * cc(tty, VTIME);
		} else {
			timeout = (HZ / 10) * cc(tty, VTIME);
			minimum = 1;
		}
	}

	packet = tty->ctrl.packet;
	old_tail = ldata->read_tail;

	add_wait_queue(&tty->read_wait, &wait);
	while (nr) {
		/* The peer's status byte is a read of its own. */
		if (packet && tty->link && tty->link->ctrl.pktstatus) {
			u8 cs;

			if (kb != kbuf)
				break;
			spin_lock_irq(&tty->link->ctrl.lock);
			cs = tty->link->ctrl.pktstatus;
			tty->link->ctrl.pktstatus = 0;
			spin_unlock_irq(&tty->link->ctrl.lock);
			*kb++ = cs;
			nr--;
			break;
		}

		if (!input_available_p(tty, false)) {
			up_read(&tty->termios_rwsem);
			tty_buffer_flush_work(tty->port);
			down_read(&tty->termios_rwsem);
			if (!input_available_p(tty, false)) {
				if (test_bit(TTYF_OTHER_CLOSED, &tty->flags)) {
					retval = -EIO;
					break;
				}
				if (tty_hung_up_p(file))
					break;
				/* A hang-up in progress ends the read as the
				 * hang-up itself would. */
				if (test_bit(TTYF_HANGING_UP, &tty->flags))
					break;
				if (!timeout)
					break;
				if (tty_io_nonblock(tty, file)) {
					retval = -EAGAIN;
					break;
				}
				if (signal_pending(current)) {
					retval = -ERESTARTSYS;
					break;
				}
				up_read(&tty->termios_rwsem);

				timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);

				down_read(&tty->termios_rwsem);
				continue;
			}
		}

		if (ldata->icanon && !lflag(tty, EXTPROC)) {
			if (canon_copy_from_read_buf(tty, &kb, &nr))
				goto more_to_be_read;
		} else {
			/* In packet mode a leading 0 byte says ordinary data
			 * follows. */
			if (packet && kb == kbuf) {
				*kb++ = PKT_DATA;
				nr--;
			}

			/* More is published than fits and the minimum is met:
			 * the caller takes this much and calls again. */
			if (copy_from_read_buf(tty, &kb, &nr) && static_cast<size_t>(kb - kbuf) >= minimum)
				goto more_to_be_read;
		}

		n_tty_check_unthrottle(tty);

		if (static_cast<size_t>(kb - kbuf) >= minimum)
			break;
		/* The inter-byte timer starts once data has arrived. */
		if (time)
			timeout = time;
	}
	if (old_tail != ldata->read_tail) {
		/* The receive path sets no_room, then reads read_tail: this
		 * side moves read_tail first, then reads no_room. */
		smp_mb();
		n_tty_kick_worker(tty);
	}
	up_read(&tty->termios_rwsem);

	remove_wait_queue(&tty->read_wait, &wait);
	mutex_unlock(&ldata->atomic_read_lock);

	if (kb - kbuf)
		retval = kb - kbuf;

	return retval;

more_to_be_read:
	remove_wait_queue(&tty->read_wait, &wait);
	*cookie = cookie;
	return kb - kbuf;
}

/* ---- writing ---- */

static ssize_t n_tty_write(struct tty_struct *tty, struct file *file, const u8 *buf, size_t nr)
{
	const u8 *b = buf;
	DEFINE_WAIT_FUNC(wait, woken_wake_function);
	ssize_t num;
	ssize_t retval = 0;

	/* A background writer is stopped before any byte goes out. */
	if (lflag(tty, TOSTOP) && file->f_op->write_iter != redirected_tty_write) {
		retval = tty_check_change(tty);
		if (retval)
			return retval;
	}

	down_read(&tty->termios_rwsem);

	/* Echoes still queued go out before the written bytes. */
	process_echoes(tty);

	add_wait_queue(&tty->write_wait, &wait);
	for (;;) {
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		if (tty_hung_up_p(file) || (tty->link && !tty->link->count)) {
			retval = -EIO;
			break;
		}
		if (oflag(tty, OPOST)) {
			while (nr > 0) {
				num = process_output_block(tty, b, nr);
				if (num < 0) {
					if (num == -EAGAIN)
						break;
					retval = num;
					goto break_out;
				}
				b += num;
				nr -= num;
				if (nr == 0)
					break;
				if (process_output(*b, tty) < 0)
					break;
				b++;
				nr--;
			}
			if (tty->ops->flush_chars)
				tty->ops->flush_chars(tty);
		} else {
			struct n_tty_data *ldata = ldata_of(tty);

			while (nr > 0) {
				mutex_lock(&ldata->output_lock);
				num = tty->ops->write(tty, b, nr);
				mutex_unlock(&ldata->output_lock);
				if (num < 0) {
					retval = num;
					goto break_out;
				}
				if (!num)
					break;
				b += num;
				nr -= num;
			}
		}
		if (!nr)
			break;
		if (tty_io_nonblock(tty, file)) {
			retval = -EAGAIN;
			break;
		}
		up_read(&tty->termios_rwsem);

		wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);

		down_read(&tty->termios_rwsem);
	}
break_out:
	remove_wait_queue(&tty->write_wait, &wait);
	if (nr && tty->fasync)
		set_bit(TTYF_DO_WRITE_WAKEUP, &tty->flags);
	up_read(&tty->termios_rwsem);
	return (b - buf) ? b - buf : retval;
}

static void n_tty_write_wakeup(struct tty_struct *tty)
{
	clear_bit(TTYF_DO_WRITE_WAKEUP, &tty->flags);
	kill_fasync(&tty->fasync, SIGIO, NTTY_POLL_OUT);
}

/* ---- poll and ioctl ---- */

static __poll_t n_tty_poll(struct tty_struct *tty, struct file *file, poll_table *wait)
{
	__poll_t mask = 0;

	poll_wait(file, &tty->read_wait, wait);
	poll_wait(file, &tty->write_wait, wait);
	if (input_available_p(tty, true)) {
		mask |= POLLIN | POLLRDNORM;
	} else {
		tty_buffer_flush_work(tty->port);
		if (input_available_p(tty, true))
			mask |= POLLIN | POLLRDNORM;
	}
	if (tty->ctrl.packet && tty->link && tty->link->ctrl.pktstatus)
		mask |= POLLPRI | POLLIN | POLLRDNORM;
	if (test_bit(TTYF_OTHER_CLOSED, &tty->flags))
		mask |= POLLHUP;
	if (tty_hung_up_p(file))
		mask |= POLLHUP;
	if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) &&
	    tty_chars_in_buffer(tty) < NTTY_WAKEUP_CHARS && tty_write_room(tty) > 0)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

/* Bytes of complete lines, end-of-file markers not counted. */
static unsigned long inq_canon(const struct n_tty_data *ldata)
{
	size_t nr, head, tail;

	if (ldata->canon_head == ldata->read_tail)
		return 0;
	head = ldata->canon_head;
	tail = ldata->read_tail;
	nr = head - tail;
	while (head != tail) {
		if (test_bit(ring_slot(tail), ldata->read_flags) && read_buf(ldata, tail) == 0)
			nr--;
		tail++;
	}
	return nr;
}

static int n_tty_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	struct n_tty_data *ldata = ldata_of(tty);
	unsigned int num;

	switch (cmd) {
	case NTTY_TIOCOUTQ:
		return put_user(static_cast<int>(tty_chars_in_buffer(tty)), reinterpret_cast<int __user *>(arg));
	case FIONREAD:
		down_write(&tty->termios_rwsem);
		if (lflag(tty, ICANON) && !lflag(tty, EXTPROC))
			num = inq_canon(ldata);
		else
			num = read_cnt(ldata);
		up_write(&tty->termios_rwsem);
		return put_user(num, reinterpret_cast<unsigned int __user *>(arg));
	default:
		return n_tty_ioctl_helper(tty, cmd, arg);
	}
}

static struct tty_ldisc_ops n_tty_ops = {
	.name = "n_tty",
	.num = N_TTY,
	.open = n_tty_open,
	.close = n_tty_close,
	.flush_buffer = n_tty_flush_buffer,
	.read = n_tty_read,
	.write = n_tty_write,
	.ioctl = n_tty_ioctl,
	.compat_ioctl = nullptr,
	.set_termios = n_tty_set_termios,
	.poll = n_tty_poll,
	.hangup = nullptr,
	.receive_buf = n_tty_receive_buf,
	.write_wakeup = n_tty_write_wakeup,
	.dcd_change = nullptr,
	.receive_buf2 = n_tty_receive_buf2,
	.lookahead_buf = n_tty_lookahead_flow_ctrl,
	.owner = nullptr,
};

extern "C" {

/* Another discipline that builds on this one starts from its operations. */
void n_tty_inherit_ops(struct tty_ldisc_ops *ops)
{
	*ops = n_tty_ops;
	ops->owner = nullptr;
}

void __init n_tty_init(void)
{
	tty_register_ldisc(&n_tty_ops);
}

} /* extern "C" */
