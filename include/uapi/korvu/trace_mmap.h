/* The layout a user-space reader sees when it maps one CPU's trace ring
 * buffer: a meta page with the buffer's state, padded to one sub-buffer,
 * then every sub-buffer in id order. Little-endian. */
#pragma once

#include <stdint.h>

struct trace_buffer_meta {
	uint32_t meta_page_size; /* bytes of the mapping the meta page takes */
	uint32_t meta_struct_len; /* sizeof this record */
	uint32_t subbuf_size;	 /* bytes of one sub-buffer, header included */
	uint32_t nr_subbufs;	 /* the ring's sub-buffers and the reader's */
	struct {
		uint64_t lost_events; /* events lost before the reader page */
		uint32_t id;	      /* the sub-buffer the reader may read */
		uint32_t read;	      /* bytes of it already consumed */
	} reader;
	uint64_t flags;
	uint64_t entries;
	uint64_t overrun;
	uint64_t read;
	uint64_t Reserved1;
	uint64_t Reserved2;
};

/* ioctl of a mapped "trace_pipe_raw": hand the next unread sub-buffer to
 * the reader ('R', 0x20, no argument). */
#define TRACE_MMAP_IOCTL_GET_READER 0x5220
