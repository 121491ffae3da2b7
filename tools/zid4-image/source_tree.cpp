/*
 * Turns a host directory into a tree of nodes in memory and later hands out file contents in
 * pieces. The scan records metadata, attributes, link targets and data ranges, but not the bytes
 * of regular files: it keeps their host path, and reading reopens that path on each call, so the
 * host tree must stay in place until the last read. Nodes with no host path are served from their
 * in-memory bytes instead. Host errors mostly end in a thrown Fatal, while attributes that cannot
 * be read are skipped.
 */
#include "source_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "device.h"
#include "zid4_format.h"

namespace zid4img {

SourceNode *SourceNode::add(std::unique_ptr<SourceNode> child)
{
	// The binary search relies on children already being in byte order of name, which the scan
	// provides by sorting. An equal name is not rejected; the new node goes before the old one.
	auto pos = std::lower_bound(children.begin(), children.end(), child->name,
				    [](const std::unique_ptr<SourceNode> &c, const std::string &n) { return c->name < n; });
	return children.insert(pos, std::move(child))->get();
}

SourceNode *SourceNode::find(const std::string &child_name)
{
	for (auto &c : children)
		if (c->name == child_name)
			return c.get();
	return nullptr;
}

namespace {

[[noreturn]] void fail(const std::string &path, const char *what)
{
	// Takes the reason from errno, so no call that may change errno can come between the failure
	// and this.
	throw Fatal(path + ": " + what + ": " + strerror(errno));
}

void read_xattrs(const std::string &path, SourceNode *n)
{
	ssize_t len = llistxattr(path.c_str(), nullptr, 0);
	if (len <= 0)
		return;
	std::string names((size_t)len, '\0');
	len = llistxattr(path.c_str(), names.data(), names.size());
	if (len <= 0)
		return;
	names.resize((size_t)len);
	// Names are packed with a NUL after each: for "user.a" and "user.bc", `at` goes 0, 7, 15.
	for (size_t at = 0; at < names.size();) {
		std::string full = names.c_str() + at;
		at += full.size() + 1;
		static const struct {
			const char *prefix;
			uint8_t index;
		} spaces[] = {{"user.", ZID4_XATTR_INDEX_USER},
			      {"trusted.", ZID4_XATTR_INDEX_TRUSTED},
			      {"security.", ZID4_XATTR_INDEX_SECURITY}};
		const auto *space = std::find_if(std::begin(spaces), std::end(spaces), [&](const auto &s) {
			return full.compare(0, strlen(s.prefix), s.prefix) == 0;
		});
		// Access lists and other system attributes have encodings of
		// their own on the host; they are not carried over.
		if (space == std::end(spaces))
			continue;
		ssize_t vlen = lgetxattr(path.c_str(), full.c_str(), nullptr, 0);
		if (vlen < 0)
			continue;
		std::string value((size_t)vlen, '\0');
		vlen = lgetxattr(path.c_str(), full.c_str(), value.data(), value.size());
		if (vlen < 0)
			continue;
		// The value may have shrunk between the two calls.
		value.resize((size_t)vlen);
		n->xattrs.push_back({space->index, full.substr(strlen(space->prefix)), value});
	}
}

// Alternates SEEK_DATA and SEEK_HOLE: a 12 KiB file with a hole in its middle 4 KiB gives {0,
// 4096} and {8192, 4096}.
void data_runs(const std::string &path, SourceNode *n)
{
	if (!n->size)
		return;
	int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		fail(path, "open");
	off_t at = 0;
	while ((uint64_t)at < n->size) {
		off_t data = lseek(fd, at, SEEK_DATA);
		if (data < 0) {
			if (errno == ENXIO)
				break; // a hole to the end
			// Replaces any runs gathered so far, so none overlap.
			n->runs.assign(1, DataRun{0, n->size}); // no hole information: all data
			::close(fd);
			return;
		}
		off_t hole = lseek(fd, data, SEEK_HOLE);
		if (hole < 0)
			hole = (off_t)n->size;
		n->runs.push_back({(uint64_t)data, (uint64_t)(hole - data)});
		at = hole;
	}
	::close(fd);
	// A file of one hole still needs an empty run list to say so.
	if (n->runs.empty())
		n->runs.push_back({n->size, 0});
}

std::unique_ptr<SourceNode> scan(const std::string &path, const std::string &name, const struct stat &st)
{
	auto n = std::make_unique<SourceNode>();
	n->name = name;
	n->mode = (uint16_t)st.st_mode;
	n->uid = st.st_uid;
	n->gid = st.st_gid;
	n->atime = st.st_atim.tv_sec;
	n->atime_ns = (uint32_t)st.st_atim.tv_nsec;
	n->mtime = st.st_mtim.tv_sec;
	n->mtime_ns = (uint32_t)st.st_mtim.tv_nsec;
	n->ctime = st.st_ctim.tv_sec;
	n->ctime_ns = (uint32_t)st.st_ctim.tv_nsec;
	// Directories are left out because their link count can include subdirectories. Device 1,
	// inode 5 gives 0x8000010000000005.
	if (!S_ISDIR(st.st_mode) && st.st_nlink > 1)
		n->link_key = ((uint64_t)st.st_dev << 40) ^ (uint64_t)st.st_ino ^ 1ull << 63;
	read_xattrs(path, n.get());
	if (S_ISREG(st.st_mode)) {
		n->host_path = path;
		n->size = (uint64_t)st.st_size;
		data_runs(path, n.get());
	} else if (S_ISLNK(st.st_mode)) {
		std::string t((size_t)st.st_size + 1, '\0');
		ssize_t len = readlink(path.c_str(), t.data(), t.size());
		if (len < 0)
			fail(path, "readlink");
		t.resize((size_t)len);
		n->target = t;
	} else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
		n->rdev_major = major(st.st_rdev);
		n->rdev_minor = minor(st.st_rdev);
	} else if (S_ISDIR(st.st_mode)) {
		DIR *d = opendir(path.c_str());
		if (!d)
			fail(path, "opendir");
		std::vector<std::string> names;
		while (struct dirent *e = readdir(d)) {
			if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
				continue;
			names.push_back(e->d_name);
		}
		// Closed before descending, so open descriptors do not pile up with depth.
		closedir(d);
		std::sort(names.begin(), names.end());
		for (const auto &child : names) {
			std::string cp = path + "/" + child;
			struct stat cst;
			if (lstat(cp.c_str(), &cst) != 0)
				fail(cp, "lstat");
			n->children.push_back(scan(cp, child, cst));
		}
	}
	return n;
}

} // namespace

std::unique_ptr<SourceNode> scan_directory(const std::string &path)
{
	struct stat st;
	// A symbolic link to a directory is not resolved here, so it is refused below.
	if (lstat(path.c_str(), &st) != 0)
		fail(path, "lstat");
	if (!S_ISDIR(st.st_mode))
		throw Fatal(path + ": not a directory");
	return scan(path, "", st);
}

void read_source(const SourceNode &n, uint64_t off, void *buf, size_t len)
{
	if (n.host_path.empty()) {
		memset(buf, 0, len);
		// With 5 bytes of data, offset 3 and length 8, two bytes are copied and six stay zero.
		if (off < n.data.size())
			memcpy(buf, n.data.data() + off, std::min<uint64_t>(len, n.data.size() - off));
		return;
	}
	int fd = ::open(n.host_path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		fail(n.host_path, "open");
	uint8_t *p = static_cast<uint8_t *>(buf);
	memset(p, 0, len);
	while (len) {
		ssize_t r = pread(fd, p, len, (off_t)off);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0) {
			// close() may overwrite errno, which fail() still needs.
			int e = errno;
			::close(fd);
			errno = e;
			fail(n.host_path, "read");
		}
		if (r == 0)
			break; // shorter than at the scan: the rest reads as zeros
		p += r;
		off += (uint64_t)r;
		len -= (size_t)r;
	}
	::close(fd);
}

} // namespace zid4img
