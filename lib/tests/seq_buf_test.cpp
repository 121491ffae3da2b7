/*
 * Exercises the bounded text buffer through its return codes and its len field, with appends that
 * fit, appends that overflow, and copies to user memory, a seq_file and the log. A buffer that
 * overflows has len set to its size plus one and refuses more until it is cleared, so the order of
 * calls on one buffer matters. Each test declares its own buffers, so none depends on another.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <host/log_capture.h>
#include <host/user_memory.h>
#include <korvu/dcache.h>
#include <korvu/hex.h>
#include <korvu/path.h>
#include <korvu/printk.h>
#include <korvu/seq_buf.h>
#include <korvu/seq_file.h>
#include <korvu/sprintf.h>

#include "../../fs/mount.h"

namespace seq_buf_test {

namespace {

// Passes the format on as a plain pointer, so the compiler's format checks see no literal in the
// call.
const char *f(const char *s) { return s; }

TEST(SeqBuf, PrintfNeedsRoomForTheNul)
{
	DECLARE_SEQ_BUF(s, 4);
	EXPECT_EQ(seq_buf_printf(&s, f("abc")), 0);
	EXPECT_EQ(s.len, 3u);
	seq_buf_clear(&s);
	EXPECT_EQ(seq_buf_printf(&s, f("abcd")), -1);
	// The overflow mark is size plus one, here 4 + 1, whatever the length of the refused text.
	EXPECT_EQ(s.len, 5u);
	EXPECT_TRUE(seq_buf_has_overflowed(&s));
	// Overflowed stays overflowed.
	EXPECT_EQ(seq_buf_putc(&s, 'x'), -1);
	EXPECT_EQ(seq_buf_puts(&s, ""), -1);
	EXPECT_EQ(s.len, 5u);
	EXPECT_STREQ(seq_buf_str(&s), "abc");
}

TEST(SeqBuf, PutcPutsAndPutmem)
{
	DECLARE_SEQ_BUF(s, 4);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(seq_buf_putc(&s, 'a' + i), 0);
	EXPECT_EQ(s.len, 4u);
	EXPECT_EQ(seq_buf_putc(&s, 'e'), -1);
	EXPECT_EQ(s.len, 5u);

	DECLARE_SEQ_BUF(t, 4);
	EXPECT_EQ(seq_buf_puts(&t, "abc"), 0);
	EXPECT_EQ(t.len, 3u);
	// puts stored a NUL in the fourth byte but did not count it, so this byte replaces it and
	// fills the buffer.
	EXPECT_EQ(seq_buf_putmem(&t, "z", 1), 0);
	EXPECT_EQ(seq_buf_putmem(&t, "z", 1), -1);

	DECLARE_SEQ_BUF(u, 4);
	EXPECT_EQ(seq_buf_puts(&u, "abcd"), -1); // its NUL does not fit
	EXPECT_EQ(u.len, 5u);
}

TEST(SeqBuf, PutmemHexChunks)
{
	DECLARE_SEQ_BUF(s, 64);
	const unsigned char three[] = {1, 2, 3};
	// Bytes of a chunk print from last to first, as a little-endian word reads, with a space after
	// each chunk.
	EXPECT_EQ(seq_buf_putmem_hex(&s, three, 3), 0);
	EXPECT_STREQ(seq_buf_str(&s), "030201 ");
	seq_buf_clear(&s);
	unsigned char ten[10];
	for (int i = 0; i < 10; i++)
		ten[i] = (unsigned char)i;
	EXPECT_EQ(seq_buf_putmem_hex(&s, ten, 10), 0);
	EXPECT_STREQ(seq_buf_str(&s), "0706050403020100 0908 ");
	DECLARE_SEQ_BUF(small, 20);
	// The chunks need 16 + 1 and 4 + 1 characters, 22 in all, against 20.
	EXPECT_EQ(seq_buf_putmem_hex(&small, ten, 10), -1);
}

TEST(SeqBuf, ZeroSizeWarnsEveryTime)
{
	struct seq_buf s = {nullptr, 0, 0};
	LogCapture log;
	EXPECT_EQ(seq_buf_putc(&s, 'a'), -1);
	EXPECT_EQ(seq_buf_putc(&s, 'a'), -1);
	size_t first = log.text().find("WARNING");
	ASSERT_NE(first, std::string::npos);
	EXPECT_NE(log.text().find("WARNING", first + 1), std::string::npos);
}

TEST(SeqBuf, BinaryPrintfPathAndHexDump)
{
	u32 bin[8];
	bprintf(bin, 8, f("%d-%s"), 5, "x");
	DECLARE_SEQ_BUF(s, 64);
	EXPECT_EQ(seq_buf_bprintf(&s, f("%d-%s"), bin), 0);
	EXPECT_STREQ(seq_buf_str(&s), "5-x");

	// Being its own parent marks the root, where the walk up from dir ends.
	struct dentry root = {.d_parent = &root, .d_name = QSTR_INIT("/", 1)};
	struct dentry dir = {.d_parent = &root, .d_name = QSTR_INIT("a b", 3)};
	// Hashed (not removed), on a mount of its own attached nowhere.
	struct hlist_bl_node *hashed = nullptr;
	dir.d_hash.pprev = &hashed;
	struct mount m = {};
	m.mnt_parent = &m;
	m.mnt.mnt_root = &root;
	struct path path = {&m.mnt, &dir};
	seq_buf_clear(&s);
	EXPECT_EQ(seq_buf_path(&s, &path, " "), 7);
	EXPECT_STREQ(seq_buf_str(&s), "/a\\040b");
	DECLARE_SEQ_BUF(tiny, 4);
	EXPECT_EQ(seq_buf_path(&tiny, &path, " "), -1);
	EXPECT_TRUE(seq_buf_has_overflowed(&tiny));

	DECLARE_SEQ_BUF(d, 128);
	unsigned char bytes[20] = {0x41};
	EXPECT_EQ(seq_buf_hex_dump(&d, "p ", DUMP_PREFIX_OFFSET, 16, 1, bytes, 20, false), 0);
	EXPECT_STREQ(seq_buf_str(&d), "p 00000000: 41 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
				      "p 00000010: 00 00 00 00\n");
	DECLARE_SEQ_BUF(e, 40);
	// A full row takes 16 * 3 - 1 characters and a newline, 48 in all, so even the first does not
	// fit.
	EXPECT_EQ(seq_buf_hex_dump(&e, "", DUMP_PREFIX_NONE, 16, 1, bytes, 20, false), -1);
}

TEST(SeqBuf, ToUserAndSeqFile)
{
	DECLARE_SEQ_BUF(s, 16);
	seq_buf_puts(&s, "hello");
	char out[16] = {};
	EXPECT_EQ(seq_buf_to_user(&s, out, 10, 4), -EBUSY);
	EXPECT_EQ(seq_buf_to_user(&s, out, 1, 0), 0);
	EXPECT_EQ(seq_buf_to_user(&s, out, 1, 10), 4);
	EXPECT_STREQ(out, "ello");
	{
		UserFaultWindow fault(out, sizeof(out));
		EXPECT_EQ(seq_buf_to_user(&s, out, 0, 3), -EFAULT);
	}
	{
		UserFaultWindow fault(out + 2, sizeof(out) - 2);
		// Two bytes land before the fault, and a partial copy returns its count instead of
		// -EFAULT.
		EXPECT_EQ(seq_buf_to_user(&s, out, 0, 5), 2);
	}

	char page[32];
	struct seq_file m = {.buf = page, .size = sizeof(page)};
	EXPECT_EQ(seq_buf_print_seq(&m, &s), 0);
	EXPECT_EQ(m.count, 5u);
	EXPECT_EQ(memcmp(page, "hello", 5), 0);
}

TEST(SeqBuf, PrintkOneMessagePerLine)
{
	DECLARE_SEQ_BUF(s, 16);
	seq_buf_puts(&s, "a\nbc");
	LogCapture log;
	seq_buf_do_printk(&s, KERN_INFO);
	size_t a = log.text().find("a\n");
	ASSERT_NE(a, std::string::npos);
	// Searching from the first hit also checks the order of the lines.
	EXPECT_NE(log.text().find("bc\n", a), std::string::npos);
	log.clear();
	DECLARE_SEQ_BUF(empty, 8);
	seq_buf_do_printk(&empty, KERN_INFO);
	EXPECT_EQ(log.text(), "");
}

} // namespace

} // namespace seq_buf_test
