/*
 * Turns a subtree of an image into sorted text lines, and copies a single regular file out of one.
 * A Dumper walks depth first from the inode the path leads to and collects one line per entry;
 * sorting and printing wait until the walk is over. Trouble arrives through a Report callback: the
 * dump prints it, carries on and ends with a false result, while the extraction keeps the first
 * report as the detail of the reason it returns. Both look the path up first and decode the raw
 * inode before reading contents.
 */
#include "dump.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include "checksum.h"

namespace zid4img {

namespace {

char type_letter(uint16_t mode)
{
	switch (mode & S_FMT) {
	case S_REG:
		return 'f';
	case S_DIR:
		return 'd';
	case S_LNK:
		return 'l';
	case S_CHR:
		return 'c';
	case S_BLK:
		return 'b';
	case S_FIFO:
		return 'p';
	case S_SOCK:
		return 's';
	}
	return '?';
}

struct Dumper {
	const Image &img;
	bool with_blocks;
	std::ostream &err;
	bool ok = true;
	std::vector<std::pair<std::string, std::string>> lines;
	std::set<uint32_t> dirs_seen;
	Report report;

	Dumper(const Image &i, bool wb, std::ostream &e) : img(i), with_blocks(wb), err(e)
	{
		// The callback holds this Dumper's address, so the object must stay where it was built: a
		// copy would still report into the original's ok and err.
		report = [this](const std::string &kind, const std::string &msg) {
			err << "zid4-image: dump: " << kind << ": " << msg << "\n";
			ok = false;
		};
	}

	void visit(uint32_t ino, const std::string &path)
	{
		std::vector<uint8_t> raw(img.g.inode_size);
		if (!img.read_inode(ino, raw.data())) {
			report("inode", "cannot read inode " + std::to_string(ino) + " of " + path);
			return;
		}
		DiskInode d = decode_inode(img.g, raw.data());
		uint16_t type = d.mode & S_FMT;
		bool dir = type == S_DIR;
		std::string content = "-", suffix;
		if (type == S_REG) {
			Sha256 h;
			// A file that does not read whole still gets its line, with the hash of the chunks
			// that did arrive.
			if (!read_file(img, ino, d, raw.data(), [&](const uint8_t *p, size_t n) { h.update(p, n); }, report))
				report("read", "contents of " + path + " are not whole");
			content = h.hex();
		} else if (type == S_LNK) {
			std::string t;
			if (!read_link(img, ino, d, raw.data(), &t, report))
				report("read", "cannot read the link " + path);
			suffix = " -> " + t;
		} else if (type == S_CHR || type == S_BLK) {
			uint32_t major, minor;
			// Device numbers come in two forms. A nonzero block[0] holds eight bits of each;
			// otherwise block[1] splits the minor around the major. For example 0x00100801 gives
			// major 8 and minor 0x01 | 0x100, printed as "8,257".
			if (d.block[0]) {
				major = (d.block[0] >> 8) & 0xFF;
				minor = d.block[0] & 0xFF;
			} else {
				major = (d.block[1] >> 8) & 0xFFF;
				minor = (d.block[1] & 0xFF) | ((d.block[1] >> 12) & 0xFFF00);
			}
			content = std::to_string(major) + "," + std::to_string(minor);
		}
		char head[160];
		snprintf(head, sizeof(head), "%c %04o %u %u ", type_letter(d.mode), d.mode & 07777, d.uid, d.gid);
		std::string line = head;
		line += dir ? "- - " : std::to_string(d.links) + " " + std::to_string(d.size) + " ";
		// As stat counts them: inline data as the sectors it would fill.
		uint64_t blocks = d.blocks512;
		// Rounded up: 100 inline bytes add one sector, an empty file adds none.
		if (type == S_REG && d.has_flag(ZID4_INODE_INLINE_DATA))
			blocks += (d.size + 511) / 512;
		line += dir || !with_blocks ? "- " : std::to_string(blocks) + " ";
		line += std::to_string(d.mtime) + " " + std::to_string(d.ctime) + " " + content + " " + path + suffix;
		lines.push_back({path, line});
		if (!dir)
			return;
		// The line is already recorded here; stopping the descent is what ends the recursion when
		// damaged entries lead back to a directory.
		if (!dirs_seen.insert(ino).second) {
			report("dir-loop", "directory inode " + std::to_string(ino) + " reached twice");
			return;
		}
		std::vector<DirRecord> ents;
		if (!read_directory(img, ino, d, raw.data(), &ents, report))
			report("read", "directory " + path + " is not whole");
		for (const DirRecord &r : ents)
			visit(r.ino, path + "/" + r.name);
	}
};

} // namespace

bool dump_manifest(const Image &img, const std::string &path, bool with_blocks, std::ostream &out, std::ostream &err)
{
	Dumper d(img, with_blocks, err);
	uint32_t ino;
	if (!lookup_path(img, path, &ino, d.report)) {
		err << "zid4-image: dump: " << path << ": not found\n";
		return false;
	}
	d.visit(ino, ".");
	// Pairs compare by path first, byte by byte, so "./a-b" comes before "./a/b" because '-' is
	// below '/'.
	std::sort(d.lines.begin(), d.lines.end());
	for (const auto &l : d.lines)
		out << l.second << "\n";
	return d.ok;
}

const char manifest_legend[] =
	"TYPE MODE UID GID LINKS SIZE BLOCKS MTIME CTIME CONTENT PATH[ -> TARGET]\n"
	"  TYPE     f file, d directory, l symbolic link, c and b devices, p FIFO, s socket\n"
	"  MODE     the permission bits, four octal digits\n"
	"  UID GID  the owner and group\n"
	"  LINKS    the link count, SIZE the size in bytes, BLOCKS 512-byte units\n"
	"           (\"-\" for directories, whose values depend on the file system)\n"
	"  MTIME    modification and CTIME change time, in seconds\n"
	"  CONTENT  SHA-256 of a file, MAJOR,MINOR of a device, else \"-\"\n"
	"  PATH     \".\" or \"./name/name\" below the dumped directory\n";

std::string extract_file(const Image &img, const std::string &path,
			 const std::function<std::string(uint16_t mode)> &begin,
			 const std::function<void(const uint8_t *, size_t)> &sink)
{
	std::string problem;
	Report report = [&](const std::string &kind, const std::string &msg) {
		if (problem.empty())
			problem = kind + ": " + msg;
	};
	uint32_t ino;
	if (!lookup_path(img, path, &ino, report))
		return path + ": not found";
	std::vector<uint8_t> raw(img.g.inode_size);
	if (!img.read_inode(ino, raw.data()))
		return path + ": cannot read inode " + std::to_string(ino);
	DiskInode d = decode_inode(img.g, raw.data());
	if ((d.mode & S_FMT) != S_REG)
		return path + ": not a regular file (the manifest's type is " + std::string(1, type_letter(d.mode)) + ")";
	std::string refused = begin(d.mode & 07777);
	if (!refused.empty())
		return refused;
	// The sink may have taken chunks before a failure shows, so the caller must treat its output
	// as partial whenever the result is not empty.
	if (!read_file(img, ino, d, raw.data(), sink, report))
		return path + ": the contents are not whole" + (problem.empty() ? "" : " (" + problem + ")");
	return "";
}

} // namespace zid4img
