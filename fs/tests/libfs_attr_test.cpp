// Single-value attribute files and transaction files: one consistent text
// across partial reads, parsing of writes, and one transaction per open.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>

namespace libfs_attr_test {
namespace {

// The data behind an attribute. gets counts the fetches, which tells a cached text from a fresh
// one, and a non-zero set_error makes set_value fail.
struct Value {
	u64 v = 0;
	int gets = 0;
	int set_error = 0;
};

int get_value(void *data, u64 *val)
{
	auto *d = (Value *)data;
	d->gets++;
	*val = d->v;
	return 0;
}

int set_value(void *data, u64 val)
{
	auto *d = (Value *)data;
	// Returns before the store, so a refused write leaves v as it was.
	if (d->set_error)
		return d->set_error;
	d->v = val;
	return 0;
}

/* An open attribute file over a Value. */
class AttrFile {
public:
	explicit AttrFile(Value *v, bool readable = true, bool writable = true)
	{
		inode_.i_private = v;
		// A null getter or setter makes the file write-only or read-only; the open itself still
		// has to succeed.
		ok_ = simple_attr_open(&inode_, &file_, readable ? get_value : nullptr,
				       writable ? set_value : nullptr, "%llu\n") == 0;
	}
	~AttrFile() { simple_attr_release(&inode_, &file_); }
	bool ok() const { return ok_; }
	ssize_t read(char *buf, size_t len, loff_t *pos) { return simple_attr_read(&file_, buf, len, pos); }
	ssize_t write(const char *s, size_t len, bool is_signed = false)
	{
		// Each write starts at position 0, so calls do not affect one another.
		loff_t pos = 0;
		return is_signed ? simple_attr_write_signed(&file_, s, len, &pos) : simple_attr_write(&file_, s, len, &pos);
	}
	struct file *file() { return &file_; }

private:
	struct inode inode_ = {};
	struct file file_ = {};
	bool ok_;
};

TEST(SimpleAttr, ByteWiseReadsShowOneFetchAndPositionZeroFetchesAgain)
{
	Value v;
	v.v = 12345;
	AttrFile f(&v);
	ASSERT_TRUE(f.ok());
	std::string text;
	loff_t pos = 0;
	char c;
	// Six one-byte reads give the text and the seventh returns 0. The bound of 20 ends the loop if
	// end of file never comes.
	for (int i = 0; i < 20; i++) {
		ssize_t n = f.read(&c, 1, &pos);
		if (n <= 0)
			break;
		text += c;
		v.v = 999; /* a change in the middle is not seen */
	}
	EXPECT_EQ(text, "12345\n");
	EXPECT_EQ(v.gets, 1);

	// Going back to position 0 drops the kept text, so the value stored during the loop now shows:
	// "999" and a newline, 4 bytes.
	pos = 0;
	char buf[32] = {};
	EXPECT_EQ(f.read(buf, sizeof(buf), &pos), 4);
	EXPECT_STREQ(buf, "999\n");
	EXPECT_EQ(v.gets, 2);
}

TEST(SimpleAttr, WritesParseOneNumber)
{
	// value is what v must hold afterwards, and 7 means untouched. The base follows the prefix:
	// "0x10" gives 16 and "010" gives 8. One trailing newline is accepted, two are not. "-1"
	// parses only as signed and is stored as all ones.
	struct row {
		const char *text;
		bool is_signed;
		ssize_t want;
		u64 value;
	} rows[] = {
		{"0x10\n", false, 5, 16},
		{"010", false, 3, 8},
		{"42", false, 2, 42},
		{"-1", false, -EINVAL, 7},
		{"-1", true, 2, ~0ull},
		{"12abc", false, -EINVAL, 7},
		{"5\n\n", false, -EINVAL, 7},
		{"", false, -EINVAL, 7},
		/* 30 bytes offered: 23 parsed, all 30 reported. */
		{"0x00000000000000000000czzzzzzz", false, 30, 12},
	};
	for (const row &r : rows) {
		Value v;
		v.v = 7;
		AttrFile f(&v);
		ASSERT_TRUE(f.ok());
		EXPECT_EQ(f.write(r.text, strlen(r.text), r.is_signed), r.want) << r.text;
		EXPECT_EQ(v.v, r.value) << r.text;
	}
}

TEST(SimpleAttr, MissingOperationsAndSetterErrors)
{
	Value v;
	AttrFile ro(&v, true, false), wo(&v, false, true);
	char buf[8];
	loff_t pos = 0;
	EXPECT_EQ(ro.write("1", 1), -EACCES);
	EXPECT_EQ(wo.read(buf, sizeof(buf), &pos), -EACCES);
	// Set after the open, since the setter is only asked at write time. Its error must reach the
	// writer unchanged.
	v.set_error = -ERANGE;
	EXPECT_EQ(wo.write("1", 1), -ERANGE);
}

TEST(SimpleTransaction, OneRequestPerOpenAndTheAnswerAfterIt)
{
	struct file f = {};
	struct inode inode = {};
	static char big[PAGE_SIZE];
	memset(big, 'r', sizeof(big));
	// The request needs room for a terminator, so 4088 bytes are refused and 4087 fit.
	const size_t limit = SIMPLE_TRANSACTION_LIMIT;
	ASSERT_EQ(limit, 4088u);

	EXPECT_EQ(PTR_ERR(simple_transaction_get(&f, big, limit)), -EFBIG);
	char buf[16] = {};
	loff_t pos = 0;
	// The refused request left nothing to read, and it did not use up the file's one transaction,
	// as the next get succeeds.
	EXPECT_EQ(simple_transaction_read(&f, buf, sizeof(buf), &pos), 0);

	// The 4087 bytes end at index 4086, and the terminator added by the call takes index 4087.
	char *req = simple_transaction_get(&f, big, limit - 1);
	ASSERT_FALSE(IS_ERR(req));
	EXPECT_EQ(req[limit - 2], 'r');
	EXPECT_EQ(req[limit - 1], '\0');
	/* Before the answer is set there is nothing to read. */
	EXPECT_EQ(simple_transaction_read(&f, buf, sizeof(buf), &pos), 0);
	EXPECT_EQ(PTR_ERR(simple_transaction_get(&f, "x", 1)), -EBUSY);

	// The answer overwrites the request in the same buffer. Setting its length is what makes it
	// readable, so the bytes must be in place first.
	memcpy(req, "answer", 6);
	simple_transaction_set(&f, 6);
	// Both reads share pos: the first takes 4 of the 6 bytes and the second gets the 2 that
	// remain.
	EXPECT_EQ(simple_transaction_read(&f, buf, 4, &pos), 4);
	EXPECT_EQ(simple_transaction_read(&f, buf + 4, sizeof(buf) - 4, &pos), 2);
	EXPECT_STREQ(buf, "answer");
	EXPECT_EQ(simple_transaction_release(&inode, &f), 0);
}

} // namespace
} // namespace libfs_attr_test
