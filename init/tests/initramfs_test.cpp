// The cpio "newc" reader over an in-memory file tree: entries of every
// type with their attributes, hard links, data checksums, the errors it
// names, padding, and archives stacked plain and compressed.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/stat.h>
#include <korvu/time64.h>
#include <uapi/korvu/fcntl.h>

#include "../initramfs_internal.h"

namespace initramfs_test {

namespace {

// ---- a file tree standing in for rootfs ----

struct Node {
	umode_t mode = 0;
	uid_t uid = 0;
	gid_t gid = 0;
	std::string data;
	time64_t mtime = -1;
	unsigned int rdev = 0;
	std::string target;
};

struct FakeFile {
	std::shared_ptr<Node> node;
};

std::map<std::string, std::shared_ptr<Node>> tree;
int open_files;
long write_limit = -1; // bytes a write may take before it fails

std::shared_ptr<Node> find(const char *path)
{
	auto it = tree.find(path);
	return it == tree.end() ? nullptr : it->second;
}

bool has_children(const std::string &dir)
{
	auto it = tree.upper_bound(dir);
	return it != tree.end() && it->first.compare(0, dir.size() + 1, dir + "/") == 0;
}

int add(const char *path, umode_t mode)
{
	if (find(path))
		return -EEXIST;
	auto n = std::make_shared<Node>();
	n->mode = mode;
	tree[path] = n;
	return 0;
}

int fake_mkdir(const char *path, umode_t mode)
{
	return add(path, S_IFDIR | (mode & 07777));
}

int fake_mknod(const char *path, umode_t mode, unsigned int dev)
{
	int err = add(path, mode);
	if (!err)
		tree[path]->rdev = dev;
	return err;
}

int fake_symlink(const char *target, const char *path)
{
	int err = add(path, S_IFLNK | 0777);
	if (!err)
		tree[path]->target = target;
	return err;
}

int fake_link(const char *old_path, const char *new_path)
{
	auto n = find(old_path);
	if (!n)
		return -ENOENT;
	if (find(new_path))
		return -EEXIST;
	tree[new_path] = n;
	return 0;
}

int fake_unlink(const char *path)
{
	auto n = find(path);
	if (!n)
		return -ENOENT;
	if (S_ISDIR(n->mode))
		return -EISDIR;
	tree.erase(path);
	return 0;
}

int fake_rmdir(const char *path)
{
	auto n = find(path);
	if (!n)
		return -ENOENT;
	if (!S_ISDIR(n->mode))
		return -ENOTDIR;
	if (has_children(path))
		return -ENOTEMPTY;
	tree.erase(path);
	return 0;
}

int fake_chown(const char *path, uid_t uid, gid_t gid, int flags)
{
	auto n = find(path);
	if (!n)
		return -ENOENT;
	n->uid = uid;
	n->gid = gid;
	return 0;
}

int fake_chmod(const char *path, umode_t mode)
{
	auto n = find(path);
	if (!n)
		return -ENOENT;
	n->mode = (n->mode & S_IFMT) | (mode & 07777);
	return 0;
}

int fake_utimes(char *path, struct timespec64 *ts)
{
	auto n = find(path);
	if (!n)
		return -ENOENT;
	EXPECT_EQ(ts[0].tv_sec, ts[1].tv_sec);
	n->mtime = ts[1].tv_sec;
	return 0;
}

int fake_stat(const char *path, struct kstat *st, int flags)
{
	auto n = find(path);
	if (!n)
		return -ENOENT;
	st->mode = n->mode;
	return 0;
}

struct file *fake_open(const char *path, int flags, umode_t mode)
{
	EXPECT_EQ(flags & (O_WRONLY | O_CREAT | O_LARGEFILE), O_WRONLY | O_CREAT | O_LARGEFILE);
	auto n = find(path);
	if (n && !S_ISREG(n->mode))
		return (struct file *)ERR_PTR(-EISDIR);
	if (!n) {
		add(path, S_IFREG | (mode & 07777));
		n = find(path);
	} else if (flags & O_TRUNC) {
		n->data.clear();
	}
	open_files++;
	return (struct file *)new FakeFile{ n };
}

ssize_t fake_write(struct file *file, const void *buf, size_t count, loff_t *pos)
{
	auto &d = ((FakeFile *)file)->node->data;
	if (write_limit >= 0) {
		if (write_limit == 0)
			return -ENOSPC;
		count = std::min<size_t>(count, write_limit);
		write_limit -= count;
	}
	if (d.size() < (size_t)*pos + count)
		d.resize(*pos + count);
	d.replace(*pos, count, (const char *)buf, count);
	*pos += count;
	return count;
}

int fake_fchown(struct file *file, uid_t uid, gid_t gid)
{
	((FakeFile *)file)->node->uid = uid;
	((FakeFile *)file)->node->gid = gid;
	return 0;
}

int fake_fchmod(struct file *file, umode_t mode)
{
	auto &n = ((FakeFile *)file)->node;
	n->mode = (n->mode & S_IFMT) | (mode & 07777);
	return 0;
}

long fake_ftruncate(struct file *file, loff_t length)
{
	((FakeFile *)file)->node->data.resize(length);
	return 0;
}

int fake_futimes(struct file *file, struct timespec64 *ts)
{
	((FakeFile *)file)->node->mtime = ts[1].tv_sec;
	return 0;
}

void fake_close(struct file *file)
{
	open_files--;
	delete (FakeFile *)file;
}

const struct initramfs_ops fake_ops = {
	fake_mkdir, fake_mknod, fake_symlink, fake_link, fake_unlink, fake_rmdir,
	fake_chown, fake_chmod, fake_utimes, fake_stat, fake_open, fake_write,
	fake_fchown, fake_fchmod, fake_ftruncate, fake_futimes, fake_close,
};

// ---- archives ----

struct Entry {
	std::string name;
	unsigned int mode;
	std::string data;
	unsigned int ino = 0;
	unsigned int nlink = 1;
	unsigned int mtime = 1000;
	unsigned int uid = 0, gid = 0;
	unsigned int rdevmajor = 0, rdevminor = 0;
	unsigned int devmajor = 0, devminor = 0;
};

std::string hex8(unsigned long v)
{
	char b[9];
	snprintf(b, sizeof(b), "%08lX", v);
	return b;
}

void pad4(std::string &s)
{
	while (s.size() % 4)
		s += '\0';
}

enum class Sum { None, Right, Wrong };

std::string newc(const std::vector<Entry> &entries, Sum sum = Sum::None)
{
	std::string a;
	unsigned int ino = 100;
	auto put = [&](const Entry &e) {
		unsigned long check = 0;
		for (unsigned char c : e.data)
			check += c;
		if (sum == Sum::Wrong)
			check += 1;
		a += sum == Sum::None ? "070701" : "070702";
		for (unsigned long v : { (unsigned long)(e.ino ? e.ino : ino++), (unsigned long)e.mode,
					 (unsigned long)e.uid, (unsigned long)e.gid, (unsigned long)e.nlink,
					 (unsigned long)e.mtime, (unsigned long)e.data.size(),
					 (unsigned long)e.devmajor, (unsigned long)e.devminor,
					 (unsigned long)e.rdevmajor, (unsigned long)e.rdevminor,
					 (unsigned long)e.name.size() + 1, sum == Sum::None ? 0ul : check & 0xffffffff })
			a += hex8(v);
		a += e.name;
		a += '\0';
		pad4(a);
		a += e.data;
		pad4(a);
	};
	for (auto &e : entries)
		put(e);
	put({ "TRAILER!!!", 0, "", 0, 1, 0 });
	return a;
}

std::string compress(const std::string &command, const std::string &in)
{
	char path[] = "/tmp/korvu-initramfs-XXXXXX";
	int fd = mkstemp(path);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(write(fd, in.data(), in.size()), (ssize_t)in.size());
	close(fd);
	FILE *p = popen((command + " < " + path).c_str(), "r");
	std::string out;
	char buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	EXPECT_EQ(pclose(p), 0);
	unlink(path);
	return out;
}

const char *unpack(std::string image)
{
	return unpack_archive_with(&fake_ops, image.data(), image.size());
}

class Initramfs : public ::testing::Test {
protected:
	void SetUp() override
	{
		tree.clear();
		open_files = 0;
		write_limit = -1;
	}
	void TearDown() override
	{
		EXPECT_EQ(open_files, 0);
		tree.clear();
	}
};

TEST_F(Initramfs, BuiltInArchiveHoldsTheConsoleAndRoot)
{
	EXPECT_EQ(__initramfs_size, 512u);
	std::string image(__initramfs_start, __initramfs_size);
	EXPECT_STREQ(unpack(image), nullptr);
	ASSERT_EQ(tree.size(), 3u);
	EXPECT_EQ(tree["dev"]->mode, S_IFDIR | 0755);
	EXPECT_EQ(tree["dev/console"]->mode, S_IFCHR | 0600);
	EXPECT_EQ(tree["dev/console"]->rdev, 0x501u);
	EXPECT_EQ(tree["root"]->mode, S_IFDIR | 0700);
	for (auto &[name, n] : tree)
		EXPECT_EQ(n->uid + n->gid, 0u) << name;
}

TEST_F(Initramfs, EveryTypeWithItsAttributes)
{
	std::string big(70000, 'x');
	for (size_t i = 0; i < big.size(); i++)
		big[i] = (char)('a' + i % 23);
	std::vector<Entry> entries = {
		{ "etc", S_IFDIR | 0750, "", 0, 2, 111, 5, 6 },
		{ "etc/motd", S_IFREG | 0640, "hello\n", 0, 1, 222, 7, 8 },
		{ "etc/empty", S_IFREG | 0600, "", 0, 1, 223 },
		{ "etc/big", S_IFREG | 0644, big, 0, 1, 224 },
		{ "etc/link", S_IFLNK | 0777, "motd", 0, 1, 333, 9, 10 },
		{ "fifo", S_IFIFO | 0620, "", 0, 1, 444 },
		{ "sock", S_IFSOCK | 0755, "", 0, 1, 445 },
		{ "blk", S_IFBLK | 0660, "", 0, 1, 555, 0, 6, 0x123, 0x45678 },
		// Data on a node is not a name to read: the entry is skipped.
		{ "chr-with-data", S_IFCHR | 0600, "zz", 0, 1, 556, 0, 0, 1, 3 },
	};
	EXPECT_STREQ(unpack(newc(entries)), nullptr);

	EXPECT_EQ(tree["etc"]->mode, S_IFDIR | 0750);
	EXPECT_EQ(tree["etc"]->uid, 5u);
	EXPECT_EQ(tree["etc"]->gid, 6u);
	// Created before its files, set after them: the archive's time stays.
	EXPECT_EQ(tree["etc"]->mtime, 111);
	EXPECT_EQ(tree["etc/motd"]->data, "hello\n");
	EXPECT_EQ(tree["etc/motd"]->mode, S_IFREG | 0640);
	EXPECT_EQ(tree["etc/motd"]->uid, 7u);
	EXPECT_EQ(tree["etc/motd"]->mtime, 222);
	EXPECT_EQ(tree["etc/empty"]->data, "");
	EXPECT_EQ(tree["etc/big"]->data, big);
	EXPECT_EQ(tree["etc/link"]->target, "motd");
	EXPECT_EQ(tree["etc/link"]->uid, 9u);
	EXPECT_EQ(tree["etc/link"]->mtime, 333);
	EXPECT_EQ(tree["fifo"]->mode, S_IFIFO | 0620);
	EXPECT_EQ(tree["sock"]->mode, S_IFSOCK | 0755);
	EXPECT_EQ(tree["blk"]->mode, S_IFBLK | 0660);
	// Minor's low byte, then the major, then the rest of the minor.
	EXPECT_EQ(tree["blk"]->rdev, 0x78u | 0x123u << 8 | 0x456u << 20);
	EXPECT_EQ(tree["blk"]->mtime, 555);
	EXPECT_EQ(tree.count("chr-with-data"), 0u);
}

TEST_F(Initramfs, HardLinksShareOneFile)
{
	std::vector<Entry> entries = {
		// The usual archive: data with the last name only.
		{ "a1", S_IFREG | 0644, "", 7, 3 },
		{ "a2", S_IFREG | 0644, "", 7, 3 },
		{ "a3", S_IFREG | 0644, "shared", 7, 3 },
		// Data with both: the second writes from offset 0.
		{ "b1", S_IFREG | 0644, "abcdef", 8, 2 },
		{ "b2", S_IFREG | 0644, "XY", 8, 2 },
		// Same inode number on another device, or of another type:
		// separate files.
		{ "c1", S_IFREG | 0644, "one", 9, 2 },
		{ "c2", S_IFREG | 0644, "two", 9, 2, 1000, 0, 0, 0, 0, 1, 0 },
		{ "c3", S_IFIFO | 0644, "", 9, 2 },
		// nlink 1 never links, whatever the inode number.
		{ "d1", S_IFREG | 0644, "d1", 9, 1 },
	};
	EXPECT_STREQ(unpack(newc(entries)), nullptr);
	EXPECT_EQ(tree["a1"], tree["a3"]);
	EXPECT_EQ(tree["a2"], tree["a3"]);
	EXPECT_EQ(tree["a1"]->data, "shared");
	EXPECT_EQ(tree["b1"], tree["b2"]);
	// Opened without truncation, then sized to the second entry's data.
	EXPECT_EQ(tree["b1"]->data, "XY");
	EXPECT_NE(tree["c1"], tree["c2"]);
	EXPECT_EQ(tree["c2"]->data, "two");
	EXPECT_TRUE(S_ISFIFO(tree["c3"]->mode));
	EXPECT_EQ(tree["c1"]->data, "one");
	EXPECT_NE(tree["d1"], tree["c1"]);

	// The table ends with its archive: the same inode in the next archive
	// is a new file.
	std::string two = newc({ { "e1", S_IFREG | 0644, "first", 20, 2 } }) +
			  newc({ { "e2", S_IFREG | 0644, "second", 20, 2 } });
	EXPECT_STREQ(unpack(two), nullptr);
	EXPECT_NE(tree["e1"], tree["e2"]);
}

TEST_F(Initramfs, DataChecksums)
{
	std::vector<Entry> entries = { { "f", S_IFREG | 0644, std::string("\xff\x80sum", 5) },
				       { "g", S_IFREG | 0644, "" } };
	EXPECT_STREQ(unpack(newc(entries, Sum::Right)), nullptr);
	EXPECT_EQ(tree["f"]->data, std::string("\xff\x80sum", 5));

	tree.clear();
	EXPECT_STREQ(unpack(newc(entries, Sum::Wrong)), "bad data checksum");
	// The file is written before its sum is checked.
	EXPECT_EQ(tree["f"]->data, std::string("\xff\x80sum", 5));
	EXPECT_EQ(tree.count("g"), 0u);
}

TEST_F(Initramfs, NamedErrors)
{
	std::string plain = newc({ { "x", S_IFREG | 0644, "data" } });
	std::string nonul = plain;
	nonul[110 + 1] = 'y'; // the name's terminator
	std::string badpad = plain + std::string("\0\0\0\x01", 4);
	std::string gz_junk = compress("gzip -c", plain + "junk");
	std::string gz_cut = compress("gzip -c", plain);
	gz_cut.resize(gz_cut.size() / 2);
	std::string gz_mid_entry = compress("gzip -c", plain.substr(0, 112));
	std::string sym = newc({ { "l", S_IFLNK | 0777, "t" } });
	sym[110 + 1] = 'z';

	struct {
		const char *what;
		std::string image;
		const char *message;
	} cases[] = {
		{ "old binary cpio", "070707" + plain.substr(6), "incorrect cpio method used: use -H newc option" },
		{ "other magic", "070703" + plain.substr(6), "no cpio magic" },
		{ "name without terminator", nonul, "malformed archive" },
		{ "link name without terminator", sym, "malformed archive" },
		{ "non-zero padding", badpad, "broken padding" },
		{ "junk after a compressed trailer", gz_junk, "junk within compressed archive" },
		// The decoder's own message comes first.
		{ "cut compressed stream", gz_cut, "read error" },
		{ "compressed stream ending inside an entry", gz_mid_entry, "junk at the end of compressed archive" },
		{ "unknown compression", "\x01\x02\x03\x04" + plain, "invalid magic at start of compressed archive" },
		{ "a short write", plain, "write error" },
		// A plain archive cut inside a file's data ends quietly, the
		// file closed.
		{ "cut plain archive", plain.substr(0, 113), nullptr },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		tree.clear();
		write_limit = std::string(c.what) == "a short write" ? 2 : -1;
		EXPECT_STREQ(unpack(c.image), c.message);
	}
}

TEST_F(Initramfs, OverLongNamesAndTargetsAreSkipped)
{
	std::string long_name(4096, 'n'); // 4,097 with its terminator
	std::string long_target(4097, 't');
	std::string max_name(4095, 'm');
	std::vector<Entry> entries = {
		{ long_name, S_IFREG | 0644, "skipped" },
		{ "lnk", S_IFLNK | 0777, long_target },
		{ "lnk-max", S_IFLNK | 0777, std::string(4096, 'u') },
		{ max_name, S_IFREG | 0644, "kept" },
		{ "after", S_IFREG | 0644, "after" },
	};
	EXPECT_STREQ(unpack(newc(entries)), nullptr);
	EXPECT_EQ(tree.count(long_name), 0u);
	EXPECT_EQ(tree.count("lnk"), 0u);
	EXPECT_EQ(tree["lnk-max"]->target, std::string(4096, 'u'));
	EXPECT_EQ(tree[max_name]->data, "kept");
	EXPECT_EQ(tree["after"]->data, "after");
}

TEST_F(Initramfs, ExistingObjectsOfAnotherTypeAreReplaced)
{
	std::string first = newc({ { "p", S_IFDIR | 0755 }, { "q", S_IFREG | 0644, "old" },
				   { "d", S_IFDIR | 0755 }, { "d/keep", S_IFREG | 0644, "k" } });
	std::string second = newc({ { "p", S_IFREG | 0600, "now a file" }, { "q", S_IFDIR | 0700 },
				    { "d", S_IFDIR | 0711 } });
	EXPECT_STREQ(unpack(first + second), nullptr);
	EXPECT_EQ(tree["p"]->data, "now a file");
	EXPECT_TRUE(S_ISDIR(tree["q"]->mode));
	// A directory stays a directory with its contents; its mode follows
	// the later entry.
	EXPECT_EQ(tree["d"]->mode, S_IFDIR | 0711);
	EXPECT_EQ(tree["d/keep"]->data, "k");
}

// Plain and compressed archives in one image, separated by zero bytes;
// later archives replace files of earlier ones.
TEST_F(Initramfs, StackedPlainAndCompressedArchives)
{
	std::string big(300000, 0);
	for (size_t i = 0; i < big.size(); i++)
		big[i] = (char)(i * 7 + i / 1000);
	struct {
		const char *command; // nullptr: plain
		const char *name;
	} parts[] = {
		{ nullptr, "plain" }, { "gzip -c", "gzip" },	       { "xz -c --check=crc32", "xz" },
		{ "zstd -c -q", "zstd" }, { "lzop -c", "lzo" },	       { "lz4 -c -l -q", "lz4" },
		{ "bzip2 -c", "bzip2" },  { "xz -c --format=lzma", "lzma" }, { nullptr, "plain-again" },
	};
	std::string image;
	for (auto &p : parts) {
		std::string a = newc({ { p.name, S_IFDIR | 0755 },
				       { std::string(p.name) + "/big", S_IFREG | 0644, big },
				       { "last", S_IFREG | 0644, p.name } });
		image += p.command ? compress(p.command, a) : a;
		// A plain archive must start at a multiple of 4; more zeros
		// between archives are skipped.
		image += std::string(4 - image.size() % 4 + 4 * (image.size() % 3), '\0');
	}
	EXPECT_STREQ(unpack(image), nullptr);
	for (auto &p : parts) {
		SCOPED_TRACE(p.name);
		ASSERT_TRUE(find(p.name));
		EXPECT_EQ(tree[std::string(p.name) + "/big"]->data, big);
	}
	EXPECT_EQ(tree["last"]->data, "plain-again");
}

// An entry that is skipped goes on to the padding after it, even when its
// header reached the reader in two pieces (the gzip reader hands on 32 KiB
// at a time): before, the reader parsed the same header again and lost the
// entries after it.
TEST_F(Initramfs, SkippedEntryWithASplitHeaderIsSkippedOnce)
{
	// "pad" ends 52 bytes before the first 32 KiB boundary, so the
	// directory-with-data entry (skipped) straddles it.
	std::string image = newc({ { "pad", S_IFREG | 0644, std::string(32600, 'p') },
				   { "skipdir", S_IFDIR | 0755, "data" },
				   { "after", S_IFREG | 0644, "after" } });
	ASSERT_EQ(image.find("skipdir") - 110, 32768u - 52);
	EXPECT_STREQ(unpack(compress("gzip -c", image)), nullptr);
	EXPECT_EQ(tree.count("skipdir"), 0u);
	ASSERT_TRUE(find("after"));
	EXPECT_EQ(tree["after"]->data, "after");
}

// Each image starts the reader afresh: an earlier image cut inside a
// symbolic link left the link's step pending, and a nameless entry at the
// start of the next image then ran it with a name length of 0 (reading
// before the link buffer and writing past it).
TEST_F(Initramfs, ImageCutInsideALinkLeavesNothingForTheNext)
{
	std::string cut = newc({ { "lnk", S_IFLNK | 0777, std::string(200, 't') } });
	cut.resize(110 + 4 + 50);
	EXPECT_STREQ(unpack(cut), nullptr);

	// "x" (2 bytes with its terminator) takes the room of an empty name,
	// so a name size of 0 keeps the layout.
	std::string next = newc({ { "x", S_IFREG | 0644, std::string(5000, 'd') }, { "kept", S_IFREG | 0644, "k" } });
	next.replace(94, 8, "00000000");
	EXPECT_STREQ(unpack(next), nullptr);
	EXPECT_EQ(tree.count("lnk"), 0u);
	ASSERT_TRUE(find("kept"));
	EXPECT_EQ(tree["kept"]->data, "k");
}

} // namespace

} // namespace initramfs_test
