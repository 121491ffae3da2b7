/* Helpers shared by the start-up decompressors' wrappers. */
#pragma once

#include <korvu/slab.h>
#include <korvu/types.h>
#include <korvu/vmalloc.h>

namespace decompress {

/*
 * Windows, dictionaries and 8 MiB blocks come from virtually contiguous
 * memory; the libraries' own small records may come from either kind
 * (decompress_mm.cpp; the host maps no vmalloc addresses, so there the C
 * library's heap stands in: arch/host/decompress_host.cpp).
 */
void *large_alloc(size_t size);
void large_free(const void *p);
void *lib_alloc(size_t n, size_t size);
void lib_free(const void *p);

/* Decoders take non-const message pointers; the texts are literals. */
inline void report(void (*error)(char *), const char *msg)
{
	if (error)
		error(const_cast<char *>(msg));
}

/* Stands in for a missing fill callback: there is never more input. */
inline long nofill(void *, unsigned long)
{
	return -1;
}

/*
 * Without a flush callback the caller's buffer takes all output and no
 * decoder learns its size. The room handed to a library is as large as
 * its type allows without the end pointer wrapping round the address space.
 */
inline size_t unbounded_room(const void *out, size_t type_max)
{
	size_t to_top = ~(uintptr_t)out;
	return to_top < type_max ? to_top : type_max;
}

inline u32 load_be16(const u8 *p)
{
	return (u32)p[0] << 8 | p[1];
}

inline u32 load_be32(const u8 *p)
{
	return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

inline u32 load_le32(const u8 *p)
{
	return (u32)p[3] << 24 | (u32)p[2] << 16 | (u32)p[1] << 8 | p[0];
}

/*
 * The buffers of the block decoders (LZO, LZ4): the caller's input or one
 * that fill loads, the caller's output or one handed to flush. Freed when
 * the record goes out of scope.
 */
struct block_buffers {
	u8 *in = nullptr, *out = nullptr;
	u8 *in_alloc = nullptr, *out_alloc = nullptr;

	block_buffers() = default;
	block_buffers(const block_buffers &) = delete;
	block_buffers &operator=(const block_buffers &) = delete;
	~block_buffers()
	{
		large_free(in_alloc);
		large_free(out_alloc);
	}

	/* False, after one message, when the arguments or memory fall short. */
	bool set_up(u8 *input, long (*fill)(void *, unsigned long),
		    long (*flush)(void *, unsigned long), u8 *output,
		    size_t in_size, size_t out_size, const char *msg_both,
		    void (*error)(char *))
	{
		if (output) {
			out = output;
		} else if (!flush) {
			report(error, "NULL output pointer and no flush function provided");
			return false;
		} else {
			out = out_alloc = (u8 *)large_alloc(out_size);
			if (!out) {
				report(error, "Could not allocate output buffer");
				return false;
			}
		}

		if (input && fill) {
			report(error, msg_both);
			return false;
		} else if (input) {
			in = input;
		} else if (!fill) {
			report(error, "NULL input pointer and missing fill function");
			return false;
		} else {
			in = in_alloc = (u8 *)large_alloc(in_size);
			if (!in) {
				report(error, "Could not allocate input buffer");
				return false;
			}
		}
		return true;
	}
};

} // namespace decompress
