// Fuzzing the printf engine: random formats over a fixed argument set.
//
// Every argument is either a value no renderer dereferences (NULL, values
// in the first page, error values: the renderers must reject them; any
// other wild pointer is the caller's fault) or the address of
// one "universal" object that is valid for every record a %p extension
// reads: a root directory entry with a name, a resource, a block device
// whose disk has an empty name, a firmware node without operations, and
// 16 MiB of zeros behind it for buffers, bitmaps and escapes of any width.
// "%pV" is the one extension left out ('V' is replaced): its record holds a
// va_list that cannot be faked.
//
// Checks: nothing is written past the buffer, the result is terminated,
// the return value is the would-be length, and (for formats without '*')
// two-stage printing renders exactly what vsnprintf does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <korvu/blk_types.h>
#include <korvu/blkdev.h>
#include <korvu/dcache.h>
#include <korvu/fs_file.h>
#include <korvu/fwnode.h>
#include <korvu/sprintf.h>

namespace {

constexpr size_t OBJ_SIZE = 16 << 20;
char name_buf[64] = "fuzz";

// The pointers the renderers follow, at their records' own offsets, so
// that a change of layout moves them too instead of leaving a null name
// where the renderer expects one.
constexpr size_t DENTRY_PARENT = offsetof(struct dentry, d_parent);
constexpr size_t DENTRY_NAME = offsetof(struct dentry, d_name.name);
constexpr size_t BDEV_DISK = offsetof(struct block_device, bd_disk);
static_assert(DENTRY_PARENT != DENTRY_NAME && DENTRY_PARENT != BDEV_DISK && DENTRY_NAME != BDEV_DISK,
	      "the universal object cannot hold both records");
// The fields that stay NULL must not share a place with those set.
constexpr bool left_null(size_t off)
{
	return off != DENTRY_PARENT && off != DENTRY_NAME && off != BDEV_DISK;
}
static_assert(left_null(offsetof(struct file, f_path.dentry)) && left_null(offsetof(struct fwnode_handle, ops)),
	      "a field meant to be NULL is set");
// name_buf as a disk: its name lies in name_buf's zeros.
static_assert(offsetof(struct gendisk, disk_name) >= sizeof("fuzz") &&
	      offsetof(struct gendisk, disk_name) < sizeof(name_buf));

char *universal()
{
	static char *obj = [] {
		char *o = (char *)calloc(1, OBJ_SIZE);
		// dentry: d_parent = itself (a root), d_name.name = name_buf.
		// file: f_path.dentry = NULL. fwnode: ops = NULL.
		// block_device: bd_disk = name_buf (an empty disk name).
		*(char **)(o + DENTRY_PARENT) = o;
		*(char **)(o + DENTRY_NAME) = name_buf;
		*(char **)(o + BDEV_DISK) = name_buf;
		return o;
	}();
	return obj;
}

#define ARGS16(o)                                                                                    \
	(unsigned long)(o), 0UL, ~0UL, 12UL, (unsigned long)(o), 4095UL, (unsigned long)-12L, 255UL, \
		(unsigned long)(o), 1UL, 16UL, (unsigned long)-1000L, (unsigned long)(o), 42UL,              \
		(unsigned long)-4095L, 3UL

int format_all(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

int record_all(u32 *bin, size_t words, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vbin_printf(bin, words, fmt, ap);
	va_end(ap);
	return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	// Hashed pointers print as identifiers once the key is filled.
	fill_ptr_key(nullptr, 0, nullptr);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t len)
{
	if (len < 1 || len > 97)
		return 0;
	const size_t size = data[0];
	std::vector<char> fmt(data + 1, data + len);
	for (char &c : fmt) {
		if (c == 'V')
			c = 'v';
	}
	fmt.push_back('\0');
	char *o = universal();

	const size_t guard = 64;
	std::vector<char> out(size + guard, '\x5a');
	int n = format_all(out.data(), size, fmt.data(), ARGS16(o), ARGS16(o), ARGS16(o), ARGS16(o));
	if (n < 0)
		abort();
	for (size_t k = size; k < size + guard; k++) {
		if (out[k] != '\x5a')
			abort(); // written past the buffer
	}
	if (size) {
		size_t visible = strnlen(out.data(), size);
		if (visible == size)
			abort(); // not terminated
		if (visible > (size_t)n)
			abort(); // longer than claimed ("%c" may print a NUL)
	}

	// The would-be length is the real length.
	std::vector<char> full((size_t)n + 1);
	if (format_all(full.data(), full.size(), fmt.data(), ARGS16(o), ARGS16(o), ARGS16(o), ARGS16(o)) != n)
		abort();
	if (full[n] != '\0')
		abort();

	// Two-stage printing agrees with direct printing. A '*' precision
	// before a pre-rendered %p is applied as a width by design, so formats
	// with '*' are left out; so are outputs holding a NUL, since the
	// record keeps a pre-rendered %p as text ended by the first NUL (an
	// escaped buffer whose classes pass a NUL through, "%pEp", would be
	// cut there).
	if (!memchr(fmt.data(), '*', fmt.size()) && !memchr(full.data(), '\0', (size_t)n)) {
		int words = record_all(nullptr, 0, fmt.data(), ARGS16(o), ARGS16(o), ARGS16(o), ARGS16(o));
		if (words < 0)
			abort();
		std::vector<u32> bin((size_t)words + 1);
		if (record_all(bin.data(), words, fmt.data(), ARGS16(o), ARGS16(o), ARGS16(o), ARGS16(o)) != words)
			abort();
		std::vector<char> two((size_t)n + 1);
		int m = bstr_printf(two.data(), two.size(), fmt.data(), bin.data());
		if (m != n || memcmp(two.data(), full.data(), (size_t)n + 1) != 0)
			abort();
	}
	return 0;
}
