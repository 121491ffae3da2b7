/*
 * Backs an image with a regular file through POSIX calls. Opening, creating and syncing throw
 * Fatal on failure, while read() and write() return false. Both check the range against the size
 * recorded at opening, so a write cannot grow the file, and then share one loop that completes
 * partial transfers.
 */
#include "device.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zid4img {

FileDevice::FileDevice(const std::string &path, bool writable) : path_(path)
{
	fd_ = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
	if (fd_ < 0)
		throw Fatal(path + ": " + strerror(errno));
	struct stat st;
	if (fstat(fd_, &st) != 0) {
		// The destructor does not run when a constructor throws, so the descriptor is closed by
		// hand, with errno saved before close() can change it.
		int e = errno;
		::close(fd_);
		throw Fatal(path + ": " + strerror(e));
	}
	if (!S_ISREG(st.st_mode)) {
		::close(fd_);
		throw Fatal(path + ": not a regular file");
	}
	size_ = (uint64_t)st.st_size;
}

FileDevice *FileDevice::create(const std::string &path, uint64_t size)
{
	// The caller owns the result. On failure, deleting the finished object closes its descriptor.
	FileDevice *d = new FileDevice();
	d->path_ = path;
	d->fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (d->fd_ < 0) {
		int e = errno;
		delete d;
		throw Fatal(path + ": " + strerror(e));
	}
	// A fresh file of holes: everything not written reads as zero.
	if (ftruncate(d->fd_, (off_t)size) != 0) {
		int e = errno;
		delete d;
		throw Fatal(path + ": " + strerror(e));
	}
	d->size_ = size;
	return d;
}

FileDevice::~FileDevice()
{
	if (fd_ >= 0)
		::close(fd_);
}

namespace {

// Runs pread or pwrite until the whole range is done.
template <class P, class Op> bool whole_range(P *p, uint64_t off, size_t len, Op op)
{
	while (len) {
		ssize_t n = op(p, len, (off_t)off);
		if (n < 0 && errno == EINTR)
			continue;
		// Zero bytes moved counts as failure; retrying could loop forever.
		if (n <= 0)
			return false;
		p += n;
		off += (uint64_t)n;
		len -= (size_t)n;
	}
	return true;
}

} // namespace

bool FileDevice::read(uint64_t off, void *buf, size_t len)
{
	// Subtracting after the first test avoids the wrap that off + len could have.
	if (off > size_ || len > size_ - off)
		return false;
	return whole_range(static_cast<uint8_t *>(buf), off, len,
			   [this](uint8_t *p, size_t n, off_t o) { return pread(fd_, p, n, o); });
}

bool FileDevice::write(uint64_t off, const void *buf, size_t len)
{
	if (off > size_ || len > size_ - off)
		return false;
	return whole_range(static_cast<const uint8_t *>(buf), off, len,
			   [this](const uint8_t *p, size_t n, off_t o) { return pwrite(fd_, p, n, o); });
}

void FileDevice::sync()
{
	if (fsync(fd_) != 0)
		throw Fatal(path_ + ": " + strerror(errno));
}

} // namespace zid4img
