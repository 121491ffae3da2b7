/* Sockets as programs see them: address families, types, message and
 * control-message layouts, option numbers and message flags.
 *
 * A program that has the C library's own socket declarations (which
 * define SOCK_STREAM) includes this header after them and gets from here
 * only what the library lacks: the kernel-named records and the newer
 * constants. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
/* Defines the socket interface in two layers. Records and constants outside the SOCK_STREAM test
   are offered to any includer, many behind guards of their own, while the basic types, families,
   flags and options appear only when no C library has declared them. An address travels in a
   buffer bounded by __kernel_sockaddr_storage, a message through user_msghdr, and ancillary data
   as cmsghdr blocks in its control buffer. Including the library's header after this one would
   defeat the test and clash. */
#define __SOCKET_UAPI_ASSERT(e, m) static_assert(e, m)
#else
#define __SOCKET_UAPI_ASSERT(e, m) _Static_assert(e, m)
#endif

struct iovec;

typedef unsigned short __kernel_sa_family_t;

#define _K_SS_MAXSIZE 128
/* Every socket address crossing the user boundary fits in this. */
struct __kernel_sockaddr_storage {
	union {
		struct {
			__kernel_sa_family_t ss_family;
			char __data[_K_SS_MAXSIZE - sizeof(unsigned short)];
		};
		/* Never read as an address: the pointer raises the union's alignment to that of a pointer,
		   where the family and characters alone would need just 2 bytes. */
		void *__align;
	};
};

/* The 64-bit user message header. */
struct user_msghdr {
	void *msg_name;
	int msg_namelen;
	struct iovec *msg_iov;
	size_t msg_iovlen;
	void *msg_control;
	size_t msg_controllen;
	unsigned int msg_flags;
};
/* On a 64-bit build, msg_namelen and msg_flags are each followed by 4 bytes of padding: seven
   8-byte slots make 56. */
__SOCKET_UAPI_ASSERT(sizeof(struct user_msghdr) == 56, "user_msghdr is 56 bytes");

/* An interface request's size (struct ifreq, 40 bytes). */
#define IFNAMSIZ_USER 16

#ifndef SOCK_STREAM
typedef __kernel_sa_family_t sa_family_t;

struct sockaddr {
	sa_family_t sa_family;
	char sa_data[14];
};

struct linger {
	int l_onoff;
	int l_linger;
};

struct ucred {
	uint32_t pid;
	uint32_t uid;
	uint32_t gid;
};

/* Heads each block of ancillary data. cmsg_len counts this 16-byte header as well as the data, so
   a block passing one int descriptor has a length of 20, without the alignment padding that may
   follow. */
struct cmsghdr {
	size_t cmsg_len;
	int cmsg_level;
	int cmsg_type;
};

/* One element of a batched send or receive; msg_len takes the byte count for that message. Padding
   after it makes the element 64 bytes, the stride of the array. */
struct mmsghdr {
	struct user_msghdr msg_hdr;
	unsigned int msg_len;
};

#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define SOCK_RDM 4
#define SOCK_SEQPACKET 5
#define SOCK_DCCP 6
#define SOCK_PACKET 10
/* ORed into the type argument, well above the type numbers: a non-blocking, close-on-exec stream
   socket is 0x80000 | 0x800 | 1 = 0x80801. */
#define SOCK_CLOEXEC 0x80000
#define SOCK_NONBLOCK 0x800

#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_LOCAL 1
#define AF_INET 2
#define AF_AX25 3
#define AF_IPX 4
#define AF_APPLETALK 5
#define AF_NETROM 6
#define AF_BRIDGE 7
#define AF_ATMPVC 8
#define AF_X25 9
#define AF_INET6 10
#define AF_ROSE 11
#define AF_DECnet 12
#define AF_NETBEUI 13
#define AF_SECURITY 14
#define AF_KEY 15
#define AF_NETLINK 16
#define AF_ROUTE AF_NETLINK
#define AF_PACKET 17
#define AF_ASH 18
#define AF_ECONET 19
#define AF_ATMSVC 20
#define AF_RDS 21
#define AF_SNA 22
#define AF_IRDA 23
#define AF_PPPOX 24
#define AF_WANPIPE 25
#define AF_LLC 26
#define AF_IB 27
#define AF_MPLS 28
#define AF_CAN 29
#define AF_TIPC 30
#define AF_BLUETOOTH 31
#define AF_IUCV 32
#define AF_RXRPC 33
#define AF_ISDN 34
#define AF_PHONET 35
#define AF_IEEE802154 36
#define AF_CAIF 37
#define AF_ALG 38
#define AF_NFC 39
#define AF_VSOCK 40
#define AF_KCM 41
#define AF_QIPCRTR 42
#define AF_SMC 43
#define AF_XDP 44
#define AF_MCTP 45
/* One above the highest family, so it serves as an array size or an exclusive bound and has to
   move when a family is added. */
#define AF_MAX 46

#define PF_UNSPEC AF_UNSPEC
#define PF_UNIX AF_UNIX
#define PF_LOCAL AF_LOCAL
#define PF_INET AF_INET
#define PF_INET6 AF_INET6
#define PF_NETLINK AF_NETLINK
#define PF_PACKET AF_PACKET
#define PF_MAX AF_MAX

#define SOL_SOCKET 1
/* The raw IPv4 socket level. */
#define SOL_RAW 255
#define SOMAXCONN 4096

#define SHUT_RD 0
#define SHUT_WR 1
#define SHUT_RDWR 2

#define SCM_RIGHTS 1
#define SCM_CREDENTIALS 2

#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4
#define MSG_CTRUNC 0x8
#define MSG_PROBE 0x10
#define MSG_TRUNC 0x20
#define MSG_DONTWAIT 0x40
#define MSG_EOR 0x80
#define MSG_WAITALL 0x100
#define MSG_FIN 0x200
#define MSG_SYN 0x400
#define MSG_CONFIRM 0x800
#define MSG_RST 0x1000
#define MSG_ERRQUEUE 0x2000
#define MSG_NOSIGNAL 0x4000
#define MSG_MORE 0x8000
#define MSG_WAITFORONE 0x10000
#define MSG_BATCH 0x40000
#define MSG_ZEROCOPY 0x4000000
#define MSG_FASTOPEN 0x20000000
/* Concerns descriptors that arrive in an SCM_RIGHTS message: they are opened with close-on-exec
   already set, leaving no gap before a separate call could set it. */
#define MSG_CMSG_CLOEXEC 0x40000000

#define SO_DEBUG 1
#define SO_REUSEADDR 2
#define SO_TYPE 3
#define SO_ERROR 4
#define SO_DONTROUTE 5
#define SO_BROADCAST 6
#define SO_SNDBUF 7
#define SO_RCVBUF 8
#define SO_KEEPALIVE 9
#define SO_OOBINLINE 10
#define SO_NO_CHECK 11
#define SO_PRIORITY 12
#define SO_LINGER 13
#define SO_BSDCOMPAT 14
#define SO_REUSEPORT 15
#define SO_PASSCRED 16
#define SO_PEERCRED 17
#define SO_RCVLOWAT 18
#define SO_SNDLOWAT 19
#define SO_RCVTIMEO 20
#define SO_SNDTIMEO 21
#define SO_BINDTODEVICE 25
#define SO_ATTACH_FILTER 26
#define SO_DETACH_FILTER 27
#define SO_PEERNAME 28
#define SO_TIMESTAMP 29
#define SO_ACCEPTCONN 30
#define SO_PEERSEC 31
#define SO_SNDBUFFORCE 32
#define SO_RCVBUFFORCE 33
#define SO_PASSSEC 34
#define SO_TIMESTAMPNS 35
#define SO_MARK 36
#define SO_TIMESTAMPING 37
#define SO_PROTOCOL 38
#define SO_DOMAIN 39
#define SO_RXQ_OVFL 40
#define SO_WIFI_STATUS 41
#define SO_PEEK_OFF 42
#define SO_NOFCS 43
#define SO_LOCK_FILTER 44
#define SO_SELECT_ERR_QUEUE 45
#define SO_BUSY_POLL 46
#define SO_MAX_PACING_RATE 47
#define SO_BPF_EXTENSIONS 48
#define SO_INCOMING_CPU 49
#define SO_ATTACH_BPF 50
#define SO_ATTACH_REUSEPORT_CBPF 51
#define SO_ATTACH_REUSEPORT_EBPF 52
#define SO_CNX_ADVICE 53
/* Numbers 54 and 58 are missing from this list because they are control-message types, defined
   below as SCM_TIMESTAMPING_OPT_STATS and SCM_TIMESTAMPING_PKTINFO. Numbers 63 to 67 are the _NEW
   options, also below. */
#define SO_MEMINFO 55
#define SO_INCOMING_NAPI_ID 56
#define SO_COOKIE 57
#define SO_PEERGROUPS 59
#define SO_ZEROCOPY 60
#define SO_TXTIME 61
#define SO_BINDTOIFINDEX 62
#define SO_DETACH_REUSEPORT_BPF 68
#define SO_PREFER_BUSY_POLL 69
#define SO_BUSY_POLL_BUDGET 70
#define SO_NETNS_COOKIE 71
#define SO_BUF_LOCK 72
#define SO_RESERVE_MEM 73
#define SO_TXREHASH 74
#define SO_RCVMARK 75
#define SO_PASSPIDFD 76
#define SO_PEERPIDFD 77
#endif /* SOCK_STREAM */

/* Newer than some C libraries. */
#ifndef SCM_SECURITY
#define SCM_SECURITY 3
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 4
#endif
#ifndef SO_TIMESTAMP_OLD
/* The _OLD numbers equal the plain options above, for example SO_TIMESTAMP and SO_TIMESTAMP_OLD
   are both 29. The _NEW ones select records with 64-bit time fields. A single test covers the
   whole group. */
#define SO_TIMESTAMP_OLD 29
#define SO_TIMESTAMPNS_OLD 35
#define SO_TIMESTAMPING_OLD 37
#define SO_TIMESTAMP_NEW 63
#define SO_TIMESTAMPNS_NEW 64
#define SO_TIMESTAMPING_NEW 65
#define SO_RCVTIMEO_OLD 20
#define SO_SNDTIMEO_OLD 21
#define SO_RCVTIMEO_NEW 66
#define SO_SNDTIMEO_NEW 67
#endif
#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
#ifndef SO_DEVMEM_DONTNEED
/* The guard tests the last of the three names, so a library has to define them all together. */
#define SO_DEVMEM_LINEAR 78
#define SO_DEVMEM_DMABUF 79
#define SO_DEVMEM_DONTNEED 80
#endif
#ifndef SCM_TIMESTAMP
/* A time stamp's control message carries the number of the option that asked for it, so the types
   are taken from the option numbers. */
#define SCM_TIMESTAMP SO_TIMESTAMP_OLD
#define SCM_TIMESTAMPNS SO_TIMESTAMPNS_OLD
#define SCM_TIMESTAMPING SO_TIMESTAMPING_OLD
#endif
#ifndef SCM_TIMESTAMPING_OPT_STATS
#define SCM_TIMESTAMPING_OPT_STATS 54
#define SCM_TIMESTAMPING_PKTINFO 58
#define SCM_TIMESTAMPING_NEW 65
#endif
#ifndef SCM_TXTIME
#define SCM_TXTIME SO_TXTIME
#endif
#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

/* Time-outs in their new layout (64-bit seconds and microseconds). */
struct __kernel_sock_timeval {
	int64_t tv_sec;
	int64_t tv_usec;
};

/* The three-slot time-stamp record of SCM_TIMESTAMPING_NEW. */
struct scm_timestamping64 {
	/* Each slot is two 64-bit values, 16 bytes, so the record is 48 bytes on 32-bit and 64-bit
	   programs alike. */
	struct {
		int64_t tv_sec;
		int64_t tv_nsec;
	} ts[3];
};

/* SO_TIMESTAMPING's argument. */
struct so_timestamping {
	int flags;
	int bind_phc;
};

/* SO_TXTIME's argument. */
struct sock_txtime {
	int32_t clockid;
	uint32_t flags;
};
#define SOF_TXTIME_DEADLINE_MODE (1 << 0)
#define SOF_TXTIME_REPORT_ERRORS (1 << 1)
/* Covers the two defined flags, 0x1 | 0x2 = 0x3; a new flag has to be added here as well. */
#define SOF_TXTIME_FLAGS_MASK (SOF_TXTIME_DEADLINE_MODE | SOF_TXTIME_REPORT_ERRORS)

/* SO_DEVMEM_DONTNEED's tokens. */
struct dmabuf_token {
	/* Names a run of consecutive tokens: start 5 with count 3 stands for 5, 6 and 7. */
	uint32_t token_start;
	uint32_t token_count;
};

/* SO_MEMINFO's vector. */
enum {
	/* These are indexes into the vector, not values, so their order is part of the interface.
	   SK_MEMINFO_VARS comes last and equals the number of entries, 9; a new counter goes just
	   before it. */
	SK_MEMINFO_RMEM_ALLOC,
	SK_MEMINFO_RCVBUF,
	SK_MEMINFO_WMEM_ALLOC,
	SK_MEMINFO_SNDBUF,
	SK_MEMINFO_FWD_ALLOC,
	SK_MEMINFO_WMEM_QUEUED,
	SK_MEMINFO_OPTMEM,
	SK_MEMINFO_BACKLOG,
	SK_MEMINFO_DROPS,
	SK_MEMINFO_VARS,
};

/* Time-stamping flags. */
enum {
	SOF_TIMESTAMPING_TX_HARDWARE = (1 << 0),
	SOF_TIMESTAMPING_TX_SOFTWARE = (1 << 1),
	SOF_TIMESTAMPING_RX_HARDWARE = (1 << 2),
	SOF_TIMESTAMPING_RX_SOFTWARE = (1 << 3),
	SOF_TIMESTAMPING_SOFTWARE = (1 << 4),
	SOF_TIMESTAMPING_SYS_HARDWARE = (1 << 5),
	SOF_TIMESTAMPING_RAW_HARDWARE = (1 << 6),
	SOF_TIMESTAMPING_OPT_ID = (1 << 7),
	SOF_TIMESTAMPING_TX_SCHED = (1 << 8),
	SOF_TIMESTAMPING_TX_ACK = (1 << 9),
	SOF_TIMESTAMPING_OPT_CMSG = (1 << 10),
	SOF_TIMESTAMPING_OPT_TSONLY = (1 << 11),
	SOF_TIMESTAMPING_OPT_STATS = (1 << 12),
	SOF_TIMESTAMPING_OPT_PKTINFO = (1 << 13),
	SOF_TIMESTAMPING_OPT_TX_SWHW = (1 << 14),
	SOF_TIMESTAMPING_BIND_PHC = (1 << 15),
	SOF_TIMESTAMPING_OPT_ID_TCP = (1 << 16),
	SOF_TIMESTAMPING_OPT_RX_FILTER = (1 << 17),
	/* Must name the highest flag, because the mask is built from it: 0x20000 - 1 = 0x1ffff, and
	   ORing 0x20000 back in gives 0x3ffff, bits 0 to 17. A flag added above it without moving this
	   line would fall outside the mask. */
	SOF_TIMESTAMPING_LAST = SOF_TIMESTAMPING_OPT_RX_FILTER,
	SOF_TIMESTAMPING_MASK = (SOF_TIMESTAMPING_LAST - 1) | SOF_TIMESTAMPING_LAST
};
/* Collects the flags that ask for a stamp at some stage of transmission: 0x1 | 0x2 | 0x100 | 0x200
   = 0x303. The reporting and option flags stay out. */
#define SOF_TIMESTAMPING_TX_RECORD_MASK                                                                \
	(SOF_TIMESTAMPING_TX_HARDWARE | SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_TX_SCHED |     \
	 SOF_TIMESTAMPING_TX_ACK)

/* Socket ioctls. */
#define FIOSETOWN 0x8901
#define SIOCSPGRP 0x8902
#define FIOGETOWN 0x8903
#define SIOCGPGRP 0x8904
#define SIOCATMARK 0x8905
#define SIOCGSTAMP_OLD 0x8906
#define SIOCGSTAMPNS_OLD 0x8907
/* Shares type 0x89 and number 6 with SIOCGSTAMP_OLD but adds a read direction and a size of 0x10,
   16 bytes. A comparison has to use the full 32-bit value, as the low 16 bits are the same for
   both. */
#define SIOCGSTAMP_NEW 0x80108906
#define SIOCGSTAMPNS_NEW 0x80108907
#define SIOCGIFCONF 0x8912
#define SIOCBRADDBR 0x89A0
#define SIOCBRDELBR 0x89A1
#define SIOCBRADDIF 0x89A2
#define SIOCBRDELIF 0x89A3
#define SIOCGIFBR 0x8940
#define SIOCSIFBR 0x8941
#define SIOCGSKNS 0x894C
#define SIOCGIFVLAN 0x8982
#define SIOCSIFVLAN 0x8983
#define SIOCDEVPRIVATE 0x89F0
#define SIOCPROTOPRIVATE 0x89E0
/* The first request of the protocol-private range, 0x89E0, which has 16 numbers before
   SIOCDEVPRIVATE begins at 0x89F0. */
#define SIOCUNIXFILE (SIOCPROTOPRIVATE + 0)
#ifndef SIOCOUTQ
/* These are the terminal layer's numbers for queued input and output, reused for sockets; what
   they count depends on the descriptor they are called on. */
#define SIOCINQ 0x541B
#define SIOCOUTQ 0x5411
#endif
/* Bytes a stream socket queued but has not yet sent. */
#define SIOCOUTQNSD 0x894B
