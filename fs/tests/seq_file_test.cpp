// Sequential files: records are never cut (a record that does not fit is
// produced again in a bigger buffer), reads of any size and at any
// position deliver the same text, seeks re-produce from the start, and the
// formatting helpers mark overflow at exactly the right byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host/log_capture.h>
#include <host/seq_read.h>

#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/list.h>
#include <korvu/seq_file.h>
#include <uapi/korvu/fs.h>

namespace {

/* A producer of records given as strings; counts its show calls. */
struct Records {
	std::vector<std::string> text;
	// Counts every call, including those whose output did not fit and had to be produced again.
	int shows = 0;
	// Show still writes its text but returns SEQ_SKIP, so the reader has to drop what was written.
	bool skip_all = false;
	bool stuck_next = false; /* next forgets to advance the position */
};

Records *records(struct seq_file *m) { return static_cast<Records *>(m->private_); }

// The position is a record index, not a byte offset. Null means the end. The result points into
// the vector, so text must not change while a read is under way.
void *rec_start(struct seq_file *m, loff_t *pos)
{
	Records *r = records(m);
	return *pos < (loff_t)r->text.size() ? &r->text[*pos] : nullptr;
}

// The position moves before the lookup, so it has advanced even when the last record is passed. In
// stuck mode it stays and null is returned, which leaves the advance to the reader.
void *rec_next(struct seq_file *m, void *v, loff_t *pos)
{
	Records *r = records(m);
	if (r->stuck_next)
		return nullptr;
	++*pos;
	return rec_start(m, pos);
}

// Nothing to undo, as rec_start takes no lock or reference.
void rec_stop(struct seq_file *m, void *v) {}

int rec_show(struct seq_file *m, void *v)
{
	Records *r = records(m);
	const std::string *s = static_cast<std::string *>(v);

	r->shows++;
	// The result is ignored on purpose: a record that does not fit marks the seq_file as full, and
	// that makes the reader ask for it again.
	seq_write(m, s->data(), s->size());
	return r->skip_all ? SEQ_SKIP : 0;
}

const struct seq_operations rec_ops = {rec_start, rec_stop, rec_next, rec_show};

std::string joined(const Records &r)
{
	std::string all;
	for (const auto &s : r.text)
		all += s;
	return all;
}

/* One open file over a producer, read and sought as a reader would. */
class SeqFile {
public:
	// seq_open creates the seq_file that m() returns, so the producer can be attached only
	// afterwards. The producer is not owned and must outlive this object.
	explicit SeqFile(Records *r)
	{
		host::seq_file_ready();
		EXPECT_EQ(seq_open(&file_, &rec_ops), 0);
		m()->private_ = r;
	}
	~SeqFile() { seq_release(nullptr, &file_); }
	struct seq_file *m() { return static_cast<struct seq_file *>(file_.private_data); }
	struct file *file() { return &file_; }
	/* Reads at the file position, advancing it. */
	std::string read(size_t n)
	{
		std::vector<char> buf(n);
		ssize_t got = seq_read(&file_, buf.data(), n, &file_.f_pos);
		// An empty string stands for both the end and an error. last() tells them apart: 0 or a
		// negative code.
		last_ = got;
		return got > 0 ? std::string(buf.data(), got) : std::string();
	}
	/* A positional read: the file position stays. */
	std::string pread(size_t n, loff_t pos)
	{
		std::vector<char> buf(n);
		// pos is this function's own copy, so its advance is lost and f_pos is untouched.
		ssize_t got = seq_read(&file_, buf.data(), n, &pos);
		last_ = got;
		return got > 0 ? std::string(buf.data(), got) : std::string();
	}
	ssize_t last() const { return last_; }

private:
	struct file file_ = {};
	ssize_t last_ = 0;
};

TEST(SeqFile, RecordLargerThanThePageIsShownWhole)
{
	Records r;
	r.text = {"head\n", std::string(9000, 'x') + "\n", "tail\n"};
	SeqFile f(&r);

	/* The big record overflows 4096 and 8192 bytes: shown three times. */
	EXPECT_EQ(f.read(5), "head\n");
	// Drops the call made for "head", so that the count covers only the next read: three for the
	// big record and one for "tail".
	r.shows = 0;
	EXPECT_EQ(f.read(20000), r.text[1] + r.text[2]);
	// 9001 bytes fit neither 4096 nor 8192, so two doublings lead to 16384.
	EXPECT_EQ(f.m()->size, 16384u);
	EXPECT_EQ(r.shows, 4);
	EXPECT_EQ(f.read(100), "");
	EXPECT_EQ(f.last(), 0);
}

TEST(SeqFile, ReadsOfAnySizeGiveTheSameText)
{
	Records r;
	// Text lengths run from 1 to at most 700, in mixed order, so record ends fall at many
	// different places in the buffer.
	for (int i = 0; i < 40; i++)
		r.text.push_back(std::string(i * 97 % 700 + 1, (char)('a' + i % 26)) + "\n");
	r.text.push_back(std::string(5000, '#') + "\n");
	r.text.push_back("last\n");
	const std::string want = joined(r);

	// The sizes include one byte, where nearly every read ends inside a record, and the values
	// just below, at and above 4096.
	for (size_t chunk : {1, 2, 7, 100, 4095, 4096, 4097, 65536})
		EXPECT_EQ(host::seq_read_text(&rec_ops, &r, nullptr, chunk), want) << "chunk " << chunk;
}

TEST(SeqFile, TwoOneByteReadsShowOnce)
{
	Records r;
	r.text = {"abc\n", "def\n"};
	SeqFile f(&r);

	EXPECT_EQ(f.read(1), "a");
	EXPECT_EQ(f.read(1), "b");
	// The second byte comes from what the first read left in the buffer.
	EXPECT_EQ(r.shows, 1);
}

TEST(SeqFile, SeekAndPositionalReadsReproduce)
{
	Records r;
	r.text = {"one\n", "two\n", "three\n"};
	SeqFile f(&r);
	const std::string all = joined(r);

	EXPECT_EQ(f.read(100), all);
	/* From the start again, and from the middle of a record. */
	EXPECT_EQ(f.pread(100, 0), all);
	// The records start at bytes 0, 4 and 8, so byte 9 is the "h" of "three" and byte 5 below is
	// the "w" of "two".
	EXPECT_EQ(f.pread(100, 9), "hree\n");
	EXPECT_EQ(f.pread(3, 5), "wo\n");

	// The positional reads left f_pos at 14, the end, so it has to be set back before the text can
	// be read again.
	EXPECT_EQ(seq_lseek(f.file(), 0, SEEK_SET), 0);
	EXPECT_EQ(f.read(4), "one\n");
	// Four bytes were read, and 4 + 2 = 6 is the "o" of "two".
	EXPECT_EQ(seq_lseek(f.file(), 2, SEEK_CUR), 6);
	EXPECT_EQ(f.read(100), "o\nthree\n");

	// The length of produced text is not known in advance, so there is no end to seek from. The
	// two calls after it are refused because the position would become negative.
	EXPECT_EQ(seq_lseek(f.file(), 0, SEEK_END), -EINVAL);
	EXPECT_EQ(seq_lseek(f.file(), -1, SEEK_SET), -EINVAL);
	EXPECT_EQ(seq_lseek(f.file(), -100, SEEK_CUR), -EINVAL);
	/* Past the end: the seek succeeds, the read finds nothing. */
	EXPECT_EQ(seq_lseek(f.file(), 1000, SEEK_SET), 1000);
	EXPECT_EQ(f.read(10), "");
	EXPECT_EQ(f.last(), 0);
}

TEST(SeqFile, SeekToARecordLargerThanThePage)
{
	Records r;
	r.text = {"a\n", std::string(6000, 'y') + "z\n", "b\n"};
	SeqFile f(&r);

	// 2 bytes of "a\n" and 6000 of "y" come first, so the target is the "z". The record holding it
	// is 6002 bytes long, so the buffer must grow on the way there.
	EXPECT_EQ(seq_lseek(f.file(), 6002, SEEK_SET), 6002);
	EXPECT_EQ(f.read(100), "z\nb\n");
}

TEST(SeqFile, SkippedRecordsReadAsEmpty)
{
	Records r;
	r.text = {"hidden\n", "too\n"};
	r.skip_all = true;
	EXPECT_EQ(host::seq_read_text(&rec_ops, &r), "");
}

TEST(SeqFile, NextThatDoesNotAdvanceStillEnds)
{
	Records r;
	r.text = {"x\n", "y\n"};
	r.stuck_next = true;
	// Must exist before the read so that the warning is caught.
	LogCapture log;

	// Each record appears once: when next leaves the position at 0, the reader must move to 1
	// itself, or "x" would be produced again without end.
	EXPECT_EQ(host::seq_read_text(&rec_ops, &r), "x\ny\n");
	EXPECT_NE(log.text().find("buggy .next function"), std::string::npos) << log.text();
}

int show_greeting(struct seq_file *m, void *v)
{
	seq_printf(m, "hello %s\n", static_cast<const char *>(m->private_));
	return 0;
}

TEST(SeqFile, SingleOpenShowsOneRecord)
{
	struct file f = {};
	char buf[64];
	loff_t pos = 0;

	host::seq_file_ready();
	// Both bits are set so that the check below can show one being cleared and the other kept.
	f.f_mode = FM_PREAD | FM_PWRITE;
	ASSERT_EQ(single_open(&f, show_greeting, (void *)"world"), 0);
	EXPECT_EQ(seq_read(&f, buf, sizeof(buf), &pos), 12);
	EXPECT_EQ(std::string(buf, 12), "hello world\n");
	// pos is now 12, past the only record, so the read reports the end.
	EXPECT_EQ(seq_read(&f, buf, sizeof(buf), &pos), 0);
	EXPECT_EQ(f.f_mode, FM_PREAD); /* positional writes are refused */
	single_release(nullptr, &f);

	struct file g = {};
	// The open fails, so there is no release before g is used again.
	EXPECT_EQ(single_open_size(&g, show_greeting, nullptr, 0x7ffff001UL), -ENOMEM);
	ASSERT_EQ(single_open_size(&g, show_greeting, (void *)"sized", 100), 0);
	EXPECT_EQ(static_cast<struct seq_file *>(g.private_data)->size, 100u);
	pos = 0;
	EXPECT_EQ(seq_read(&g, buf, sizeof(buf), &pos), 12);
	single_release(nullptr, &g);
}

struct Item {
	struct list_head link;
	int value;
};

TEST(SeqFile, ListIterators)
{
	LIST_HEAD(head);
	Item items[3] = {{{}, 10}, {{}, 20}, {{}, 30}};
	for (auto &it : items)
		list_add_tail(&it.link, &head);

	EXPECT_EQ(seq_list_start(&head, 0), &items[0].link);
	EXPECT_EQ(seq_list_start(&head, 2), &items[2].link);
	EXPECT_EQ(seq_list_start(&head, 3), nullptr);
	// With the _head form position 0 is the list head itself, which leaves room for a header line.
	// The items move up by one.
	EXPECT_EQ(seq_list_start_head(&head, 0), &head);
	EXPECT_EQ(seq_list_start_head(&head, 1), &items[0].link);

	loff_t pos = 0;
	std::vector<int> seen;
	for (struct list_head *p = seq_list_start(&head, pos); p; p = seq_list_next(p, &head, &pos))
		seen.push_back(list_entry(p, Item, link)->value);
	EXPECT_EQ(seen, (std::vector<int>{10, 20, 30}));
	// The last step, which returns null, advances the position too: three items give 3.
	EXPECT_EQ(pos, 3);

	LIST_HEAD(empty);
	EXPECT_EQ(seq_list_start(&empty, 0), nullptr);
}

TEST(SeqFile, HlistIterators)
{
	struct hlist_head head = {};
	struct hlist_node n[2] = {};
	// Adding at the head reverses the order, so n[1] goes in first to come out second.
	hlist_add_head(&n[1], &head);
	hlist_add_head(&n[0], &head);

	EXPECT_EQ(seq_hlist_start(&head, 1), &n[1]);
	EXPECT_EQ(seq_hlist_start(&head, 2), nullptr);
	EXPECT_EQ(seq_hlist_start_head(&head, 0), SEQ_START_TOKEN);
	loff_t pos = 0;
	// The token takes position 0, so the first node is at 1. The three steps end at 3, the last of
	// them returning null.
	EXPECT_EQ(seq_hlist_next(SEQ_START_TOKEN, &head, &pos), &n[0]);
	EXPECT_EQ(seq_hlist_next(&n[0], &head, &pos), &n[1]);
	EXPECT_EQ(seq_hlist_next(&n[1], &head, &pos), nullptr);
	EXPECT_EQ(pos, 3);
}

/* A seq_file over a small buffer, for the formatting helpers. */
struct Buffer {
	char buf[8] = {};
	// m points into this same object, so a Buffer must not be copied.
	struct seq_file m = {.buf = buf, .size = sizeof(buf)};
	std::string text() const { return std::string(buf, m.count); }
	// A completely full buffer counts as overflow, even if the last byte just fitted.
	bool overflowed() const { return m.count == m.size; }
};

TEST(SeqFileFormat, WriteNeedsRoomToSparePutcMayFillTheEnd)
{
	Buffer b;
	// 7 bytes leave one of the 8 free. The character after them is stored but fills the buffer, so
	// it reads as overflow.
	EXPECT_EQ(seq_write(&b.m, "1234567", 7), 0);
	EXPECT_EQ(b.text(), "1234567");
	seq_putc(&b.m, '8');
	EXPECT_TRUE(b.overflowed());

	Buffer c;
	EXPECT_EQ(seq_write(&c.m, "12345678", 8), -1); /* exactly the free space */
	EXPECT_TRUE(c.overflowed());
}

TEST(SeqFileFormat, Numbers)
{
	struct Case {
		void (*put)(struct seq_file *);
		const char *want; /* NULL: overflow */
	} cases[] = {
		{[](struct seq_file *m) { seq_put_hex_ll(m, nullptr, 0, 0); }, "0"},
		{[](struct seq_file *m) { seq_put_hex_ll(m, nullptr, 255, 4); }, "00ff"},
		{[](struct seq_file *m) { seq_put_hex_ll(m, " ", 0xabcdef, 2); }, " abcdef"},
		{[](struct seq_file *m) { seq_put_hex_ll(m, nullptr, ~0ull, 0); }, nullptr},
		{[](struct seq_file *m) { seq_put_decimal_ll(m, " ", -5); }, " -5"},
		{[](struct seq_file *m) { seq_put_decimal_ll(m, ", ", 1234); }, ", 1234"},
		{[](struct seq_file *m) { seq_put_decimal_ll(m, nullptr, -123456); }, "-123456"},
		{[](struct seq_file *m) { seq_put_decimal_ll(m, nullptr, 12345678); }, nullptr},
		{[](struct seq_file *m) { seq_put_decimal_ull(m, "", 42); }, "42"},
		{[](struct seq_file *m) { seq_put_decimal_ull_width(m, " ", 7, 4); }, "    7"},
		{[](struct seq_file *m) { seq_put_decimal_ull_width(m, nullptr, 7, 8); }, nullptr},
		{[](struct seq_file *m) { seq_printf(m, "%d-%s", 12, "ab"); }, "12-ab"},
		{[](struct seq_file *m) { seq_printf(m, "%s", "12345678"); }, nullptr},
	};

	// Each case gets a fresh buffer of 8 bytes, which holds at most 7 characters: "-123456" fits
	// and "12345678" does not. A width is a minimum, so 0xabcdef at width 2 keeps all six digits.
	for (const auto &c : cases) {
		Buffer b;
		c.put(&b.m);
		if (c.want)
			EXPECT_EQ(b.text(), c.want);
		else
			EXPECT_TRUE(b.overflowed()) << b.text();
	}
}

TEST(SeqFileFormat, PadUpToTheMark)
{
	Buffer b;
	seq_puts(&b.m, "ab");
	// The mark is 2 + 4 = 6, so four spaces follow "ab" and then the closing character, 7 bytes in
	// all.
	b.m.pad_until = b.m.count + 4;
	seq_pad(&b.m, '|');
	EXPECT_EQ(b.text(), "ab    |");

	Buffer c;
	// The mark lies past the 8 bytes of the buffer, so padding must report overflow and not write
	// up to it.
	c.m.pad_until = 9;
	seq_pad(&c.m, 'x');
	EXPECT_TRUE(c.overflowed());
}

TEST(SeqFileFormat, MangledPathEscapesAndStopsAtTheSource)
{
	char buf[32] = {};
	/* The source sits at the end, the result is written forward from the
	 * start: a space takes four bytes. */
	strcpy(buf + 16, "a b");
	char *end = mangle_path(buf, buf + 16, " ");
	ASSERT_NE(end, nullptr);
	// The length comes from the returned end, one past the last byte written: 1 + 4 + 1 = 6.
	EXPECT_EQ(std::string(buf, end - buf), "a\\040b");

	char tight[8] = {};
	// The source starts one byte in. Escaping its space would write bytes 0 to 3 and overwrite the
	// "x" at byte 2 before it is read, so the call must give up.
	strcpy(tight + 1, " x");
	EXPECT_EQ(mangle_path(tight, tight + 1, " "), nullptr);
}

} // namespace
