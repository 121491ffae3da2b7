/* Terminal modes in the kernel: applying a new mode, the mode ioctls,
 * the speed coding of the control word, and the small output-queue and
 * throttling services that drivers and line disciplines share. */
#pragma once

#include <korvu/types.h>
#include <uapi/korvu/termios.h>

struct tty_struct;

/* The standard speeds: 31 entries, codes 0..15 then CBAUDEX|1..15. */
#define TTY_NR_BAUDS 31

extern "C" {
extern const speed_t baud_table[TTY_NR_BAUDS];
extern const tcflag_t baud_bits[TTY_NR_BAUDS];

speed_t tty_termios_baud_rate(const struct ktermios *termios);
speed_t tty_termios_input_baud_rate(const struct ktermios *termios);
void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud);
void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud);
u8 tty_get_char_size(unsigned int cflag);
u8 tty_get_frame_size(unsigned int cflag);
void tty_termios_copy_hw(struct ktermios *new_termios, const struct ktermios *old);
bool tty_termios_hw_change(const struct ktermios *a, const struct ktermios *b);

int tty_mode_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
int n_tty_ioctl_helper(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
int tty_set_termios(struct tty_struct *tty, struct ktermios *new_termios);
int tty_perform_flush(struct tty_struct *tty, unsigned long arg);
void tty_wait_until_sent(struct tty_struct *tty, long timeout);
unsigned int tty_chars_in_buffer(struct tty_struct *tty);
unsigned int tty_write_room(struct tty_struct *tty);
void tty_driver_flush_buffer(struct tty_struct *tty);
void tty_unthrottle(struct tty_struct *tty);
bool tty_throttle_safe(struct tty_struct *tty);
bool tty_unthrottle_safe(struct tty_struct *tty);

/* Copies between user records and the kernel form; non-zero on a fault. */
int user_termios_to_kernel_termios(struct ktermios *k, const struct termios2 __user *u);
int kernel_termios_to_user_termios(struct termios2 __user *u, const struct ktermios *k);
int user_termios_to_kernel_termios_1(struct ktermios *k, const struct termios __user *u);
int kernel_termios_to_user_termios_1(struct termios __user *u, const struct ktermios *k);
int user_termio_to_kernel_termios(struct ktermios *k, const struct termio __user *u);
int kernel_termios_to_user_termio(struct termio __user *u, const struct ktermios *k);
}
