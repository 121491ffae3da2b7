/* The IPv4 statistics files of every namespace's /proc/net: "sockstat"
 * (sockets and memory), "snmp" (the MIB-II style counters of IP, ICMP,
 * TCP, UDP and UDP-Lite) and "netstat" (the extended TCP and IP
 * counters). Tools parse them: names, order and separators are fixed.
 * Per-CPU counters are summed over every possible processor when read;
 * reading resets nothing. */
#include <korvu/inet_frag.h>
#include <korvu/init.h>
#include <korvu/inet_timewait_sock.h>
#include <korvu/inetdevice.h>
#include <korvu/ip.h>
#include <korvu/kernel.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/percpu_counter.h>
#include <korvu/proc_fs.h>
#include <korvu/raw.h>
#include <korvu/seq_file.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <korvu/udp.h>
#include <uapi/korvu/icmp.h>

// Prints kernel network counters as text, as pairs of lines in which the first line names the
// columns and the second gives the values. The tables pair a printed name with a counter index and
// end in a row whose name is null, which stops the loops. ip_misc_proc_init registers the
// namespace hooks, ip_proc_init_net creates the files, and a read then runs one show function,
// which finds its namespace through the seq_file. The shared state is the counters under net->mib
// plus some TCP and UDP totals, which this code reads without writing. The helpers depend on call
// order, since a section's opening newline ends the line before it.
static const struct snmp_mib snmp4_ipstats_list[] = {
	SNMP_MIB_ITEM("InReceives", IPSTATS_MIB_INPKTS),
	SNMP_MIB_ITEM("InHdrErrors", IPSTATS_MIB_INHDRERRORS),
	SNMP_MIB_ITEM("InAddrErrors", IPSTATS_MIB_INADDRERRORS),
	SNMP_MIB_ITEM("ForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS),
	SNMP_MIB_ITEM("InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS),
	SNMP_MIB_ITEM("InDiscards", IPSTATS_MIB_INDISCARDS),
	SNMP_MIB_ITEM("InDelivers", IPSTATS_MIB_INDELIVERS),
	SNMP_MIB_ITEM("OutRequests", IPSTATS_MIB_OUTREQUESTS),
	SNMP_MIB_ITEM("OutDiscards", IPSTATS_MIB_OUTDISCARDS),
	SNMP_MIB_ITEM("OutNoRoutes", IPSTATS_MIB_OUTNOROUTES),
	SNMP_MIB_ITEM("ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT),
	SNMP_MIB_ITEM("ReasmReqds", IPSTATS_MIB_REASMREQDS),
	SNMP_MIB_ITEM("ReasmOKs", IPSTATS_MIB_REASMOKS),
	SNMP_MIB_ITEM("ReasmFails", IPSTATS_MIB_REASMFAILS),
	SNMP_MIB_ITEM("FragOKs", IPSTATS_MIB_FRAGOKS),
	SNMP_MIB_ITEM("FragFails", IPSTATS_MIB_FRAGFAILS),
	SNMP_MIB_ITEM("FragCreates", IPSTATS_MIB_FRAGCREATES),
	SNMP_MIB_ITEM("OutTransmits", IPSTATS_MIB_OUTPKTS),
	SNMP_MIB_SENTINEL,
};

// These rows index the same counter block as snmp4_ipstats_list, net->mib.ip_statistics, but
// netstat_seq_show prints them, under the IpExt prefix. A counter therefore belongs in one table
// or the other according to the file in which readers expect it.
static const struct snmp_mib snmp4_ipextstats_list[] = {
	SNMP_MIB_ITEM("InNoRoutes", IPSTATS_MIB_INNOROUTES),
	SNMP_MIB_ITEM("InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS),
	SNMP_MIB_ITEM("InMcastPkts", IPSTATS_MIB_INMCASTPKTS),
	SNMP_MIB_ITEM("OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS),
	SNMP_MIB_ITEM("InBcastPkts", IPSTATS_MIB_INBCASTPKTS),
	SNMP_MIB_ITEM("OutBcastPkts", IPSTATS_MIB_OUTBCASTPKTS),
	SNMP_MIB_ITEM("InOctets", IPSTATS_MIB_INOCTETS),
	SNMP_MIB_ITEM("OutOctets", IPSTATS_MIB_OUTOCTETS),
	SNMP_MIB_ITEM("InMcastOctets", IPSTATS_MIB_INMCASTOCTETS),
	SNMP_MIB_ITEM("OutMcastOctets", IPSTATS_MIB_OUTMCASTOCTETS),
	SNMP_MIB_ITEM("InBcastOctets", IPSTATS_MIB_INBCASTOCTETS),
	SNMP_MIB_ITEM("OutBcastOctets", IPSTATS_MIB_OUTBCASTOCTETS),
	SNMP_MIB_ITEM("InCsumErrors", IPSTATS_MIB_CSUMERRORS),
	SNMP_MIB_ITEM("InNoECTPkts", IPSTATS_MIB_NOECTPKTS),
	SNMP_MIB_ITEM("InECT1Pkts", IPSTATS_MIB_ECT1PKTS),
	SNMP_MIB_ITEM("InECT0Pkts", IPSTATS_MIB_ECT0PKTS),
	SNMP_MIB_ITEM("InCEPkts", IPSTATS_MIB_CEPKTS),
	SNMP_MIB_ITEM("ReasmOverlaps", IPSTATS_MIB_REASM_OVERLAPS),
	SNMP_MIB_SENTINEL,
};

// One row serves four columns of the Icmp lines: icmp_put prints the name after "In" and after
// "Out", and reads the counter at index and at index | 0x100. The closing row needs a null name,
// because its index 0 is also the real type number of an echo reply and could not mark the end.
static const struct {
	// Suffix without direction: "Echos" becomes InEchos and OutEchos. Null ends the table.
	const char *name;
	// ICMP type number, which is directly the slot of the incoming counter in icmpmsg_statistics.
	int index;
} icmpmibmap[] = {
	{"DestUnreachs", ICMP_DEST_UNREACH}, {"TimeExcds", ICMP_TIME_EXCEEDED}, {"ParmProbs", ICMP_PARAMETERPROB},
	{"SrcQuenchs", ICMP_SOURCE_QUENCH}, {"Redirects", ICMP_REDIRECT},	  {"Echos", ICMP_ECHO},
	{"EchoReps", ICMP_ECHOREPLY},	    {"Timestamps", ICMP_TIMESTAMP},	  {"TimestampReps", ICMP_TIMESTAMPREPLY},
	{"AddrMasks", ICMP_ADDRESS},	    {"AddrMaskReps", ICMP_ADDRESSREPLY},  {nullptr, 0},
};

// The row order is the column order of both Tcp lines. snmp_seq_show_tcp_udp recognises the
// MaxConn row by its entry value, not by its position, so moving rows does not disturb its signed
// printing.
static const struct snmp_mib snmp4_tcp_list[] = {
	SNMP_MIB_ITEM("RtoAlgorithm", TCP_MIB_RTOALGORITHM),
	SNMP_MIB_ITEM("RtoMin", TCP_MIB_RTOMIN),
	SNMP_MIB_ITEM("RtoMax", TCP_MIB_RTOMAX),
	SNMP_MIB_ITEM("MaxConn", TCP_MIB_MAXCONN),
	SNMP_MIB_ITEM("ActiveOpens", TCP_MIB_ACTIVEOPENS),
	SNMP_MIB_ITEM("PassiveOpens", TCP_MIB_PASSIVEOPENS),
	SNMP_MIB_ITEM("AttemptFails", TCP_MIB_ATTEMPTFAILS),
	SNMP_MIB_ITEM("EstabResets", TCP_MIB_ESTABRESETS),
	SNMP_MIB_ITEM("CurrEstab", TCP_MIB_CURRESTAB),
	SNMP_MIB_ITEM("InSegs", TCP_MIB_INSEGS),
	SNMP_MIB_ITEM("OutSegs", TCP_MIB_OUTSEGS),
	SNMP_MIB_ITEM("RetransSegs", TCP_MIB_RETRANSSEGS),
	SNMP_MIB_ITEM("InErrs", TCP_MIB_INERRS),
	SNMP_MIB_ITEM("OutRsts", TCP_MIB_OUTRSTS),
	SNMP_MIB_ITEM("InCsumErrors", TCP_MIB_CSUMERRORS),
	SNMP_MIB_SENTINEL,
};

// Used twice by snmp_seq_show_tcp_udp, for Udp and for UdpLite, so a row added here adds a column
// to both sections.
static const struct snmp_mib snmp4_udp_list[] = {
	SNMP_MIB_ITEM("InDatagrams", UDP_MIB_INDATAGRAMS),
	SNMP_MIB_ITEM("NoPorts", UDP_MIB_NOPORTS),
	SNMP_MIB_ITEM("InErrors", UDP_MIB_INERRORS),
	SNMP_MIB_ITEM("OutDatagrams", UDP_MIB_OUTDATAGRAMS),
	SNMP_MIB_ITEM("RcvbufErrors", UDP_MIB_RCVBUFERRORS),
	SNMP_MIB_ITEM("SndbufErrors", UDP_MIB_SNDBUFERRORS),
	SNMP_MIB_ITEM("InCsumErrors", UDP_MIB_CSUMERRORS),
	SNMP_MIB_ITEM("IgnoredMulti", UDP_MIB_IGNOREDMULTI),
	SNMP_MIB_ITEM("MemErrors", UDP_MIB_MEMERRORS),
	SNMP_MIB_SENTINEL,
};

// The TcpExt columns of "netstat", in print order. A row needs an index that is valid in
// net->mib.net_statistics, because the value loop passes it straight to snmp_fold_field.
static const struct snmp_mib snmp4_net_list[] = {
	SNMP_MIB_ITEM("SyncookiesSent", KORVU_MIB_SYNCOOKIESSENT),
	SNMP_MIB_ITEM("SyncookiesRecv", KORVU_MIB_SYNCOOKIESRECV),
	SNMP_MIB_ITEM("SyncookiesFailed", KORVU_MIB_SYNCOOKIESFAILED),
	SNMP_MIB_ITEM("EmbryonicRsts", KORVU_MIB_EMBRYONICRSTS),
	SNMP_MIB_ITEM("PruneCalled", KORVU_MIB_PRUNECALLED),
	SNMP_MIB_ITEM("RcvPruned", KORVU_MIB_RCVPRUNED),
	SNMP_MIB_ITEM("OfoPruned", KORVU_MIB_OFOPRUNED),
	SNMP_MIB_ITEM("OutOfWindowIcmps", KORVU_MIB_OUTOFWINDOWICMPS),
	SNMP_MIB_ITEM("LockDroppedIcmps", KORVU_MIB_LOCKDROPPEDICMPS),
	SNMP_MIB_ITEM("ArpFilter", KORVU_MIB_ARPFILTER),
	SNMP_MIB_ITEM("TW", KORVU_MIB_TIMEWAITED),
	SNMP_MIB_ITEM("TWRecycled", KORVU_MIB_TIMEWAITRECYCLED),
	SNMP_MIB_ITEM("TWKilled", KORVU_MIB_TIMEWAITKILLED),
	SNMP_MIB_ITEM("PAWSActive", KORVU_MIB_PAWSACTIVEREJECTED),
	SNMP_MIB_ITEM("PAWSEstab", KORVU_MIB_PAWSESTABREJECTED),
	SNMP_MIB_ITEM("DelayedACKs", KORVU_MIB_DELAYEDACKS),
	SNMP_MIB_ITEM("DelayedACKLocked", KORVU_MIB_DELAYEDACKLOCKED),
	SNMP_MIB_ITEM("DelayedACKLost", KORVU_MIB_DELAYEDACKLOST),
	SNMP_MIB_ITEM("ListenOverflows", KORVU_MIB_LISTENOVERFLOWS),
	SNMP_MIB_ITEM("ListenDrops", KORVU_MIB_LISTENDROPS),
	SNMP_MIB_ITEM("TCPHPHits", KORVU_MIB_TCPHPHITS),
	SNMP_MIB_ITEM("TCPPureAcks", KORVU_MIB_TCPPUREACKS),
	SNMP_MIB_ITEM("TCPHPAcks", KORVU_MIB_TCPHPACKS),
	SNMP_MIB_ITEM("TCPRenoRecovery", KORVU_MIB_TCPRENORECOVERY),
	SNMP_MIB_ITEM("TCPSackRecovery", KORVU_MIB_TCPSACKRECOVERY),
	SNMP_MIB_ITEM("TCPSACKReneging", KORVU_MIB_TCPSACKRENEGING),
	SNMP_MIB_ITEM("TCPSACKReorder", KORVU_MIB_TCPSACKREORDER),
	SNMP_MIB_ITEM("TCPRenoReorder", KORVU_MIB_TCPRENOREORDER),
	SNMP_MIB_ITEM("TCPTSReorder", KORVU_MIB_TCPTSREORDER),
	SNMP_MIB_ITEM("TCPFullUndo", KORVU_MIB_TCPFULLUNDO),
	SNMP_MIB_ITEM("TCPPartialUndo", KORVU_MIB_TCPPARTIALUNDO),
	SNMP_MIB_ITEM("TCPDSACKUndo", KORVU_MIB_TCPDSACKUNDO),
	SNMP_MIB_ITEM("TCPLossUndo", KORVU_MIB_TCPLOSSUNDO),
	SNMP_MIB_ITEM("TCPLostRetransmit", KORVU_MIB_TCPLOSTRETRANSMIT),
	SNMP_MIB_ITEM("TCPRenoFailures", KORVU_MIB_TCPRENOFAILURES),
	SNMP_MIB_ITEM("TCPSackFailures", KORVU_MIB_TCPSACKFAILURES),
	SNMP_MIB_ITEM("TCPLossFailures", KORVU_MIB_TCPLOSSFAILURES),
	SNMP_MIB_ITEM("TCPFastRetrans", KORVU_MIB_TCPFASTRETRANS),
	SNMP_MIB_ITEM("TCPSlowStartRetrans", KORVU_MIB_TCPSLOWSTARTRETRANS),
	SNMP_MIB_ITEM("TCPTimeouts", KORVU_MIB_TCPTIMEOUTS),
	SNMP_MIB_ITEM("TCPLossProbes", KORVU_MIB_TCPLOSSPROBES),
	SNMP_MIB_ITEM("TCPLossProbeRecovery", KORVU_MIB_TCPLOSSPROBERECOVERY),
	SNMP_MIB_ITEM("TCPRenoRecoveryFail", KORVU_MIB_TCPRENORECOVERYFAIL),
	SNMP_MIB_ITEM("TCPSackRecoveryFail", KORVU_MIB_TCPSACKRECOVERYFAIL),
	SNMP_MIB_ITEM("TCPRcvCollapsed", KORVU_MIB_TCPRCVCOLLAPSED),
	SNMP_MIB_ITEM("TCPBacklogCoalesce", KORVU_MIB_TCPBACKLOGCOALESCE),
	SNMP_MIB_ITEM("TCPDSACKOldSent", KORVU_MIB_TCPDSACKOLDSENT),
	SNMP_MIB_ITEM("TCPDSACKOfoSent", KORVU_MIB_TCPDSACKOFOSENT),
	SNMP_MIB_ITEM("TCPDSACKRecv", KORVU_MIB_TCPDSACKRECV),
	SNMP_MIB_ITEM("TCPDSACKOfoRecv", KORVU_MIB_TCPDSACKOFORECV),
	SNMP_MIB_ITEM("TCPAbortOnData", KORVU_MIB_TCPABORTONDATA),
	SNMP_MIB_ITEM("TCPAbortOnClose", KORVU_MIB_TCPABORTONCLOSE),
	SNMP_MIB_ITEM("TCPAbortOnMemory", KORVU_MIB_TCPABORTONMEMORY),
	SNMP_MIB_ITEM("TCPAbortOnTimeout", KORVU_MIB_TCPABORTONTIMEOUT),
	SNMP_MIB_ITEM("TCPAbortOnLinger", KORVU_MIB_TCPABORTONLINGER),
	SNMP_MIB_ITEM("TCPAbortFailed", KORVU_MIB_TCPABORTFAILED),
	SNMP_MIB_ITEM("TCPMemoryPressures", KORVU_MIB_TCPMEMORYPRESSURES),
	SNMP_MIB_ITEM("TCPMemoryPressuresChrono", KORVU_MIB_TCPMEMORYPRESSURESCHRONO),
	SNMP_MIB_ITEM("TCPSACKDiscard", KORVU_MIB_TCPSACKDISCARD),
	SNMP_MIB_ITEM("TCPDSACKIgnoredOld", KORVU_MIB_TCPDSACKIGNOREDOLD),
	SNMP_MIB_ITEM("TCPDSACKIgnoredNoUndo", KORVU_MIB_TCPDSACKIGNOREDNOUNDO),
	SNMP_MIB_ITEM("TCPSpuriousRTOs", KORVU_MIB_TCPSPURIOUSRTOS),
	SNMP_MIB_ITEM("TCPMD5NotFound", KORVU_MIB_TCPMD5NOTFOUND),
	SNMP_MIB_ITEM("TCPMD5Unexpected", KORVU_MIB_TCPMD5UNEXPECTED),
	SNMP_MIB_ITEM("TCPMD5Failure", KORVU_MIB_TCPMD5FAILURE),
	SNMP_MIB_ITEM("TCPSackShifted", KORVU_MIB_SACKSHIFTED),
	SNMP_MIB_ITEM("TCPSackMerged", KORVU_MIB_SACKMERGED),
	SNMP_MIB_ITEM("TCPSackShiftFallback", KORVU_MIB_SACKSHIFTFALLBACK),
	SNMP_MIB_ITEM("TCPBacklogDrop", KORVU_MIB_TCPBACKLOGDROP),
	SNMP_MIB_ITEM("PFMemallocDrop", KORVU_MIB_PFMEMALLOCDROP),
	SNMP_MIB_ITEM("TCPMinTTLDrop", KORVU_MIB_TCPMINTTLDROP),
	SNMP_MIB_ITEM("TCPDeferAcceptDrop", KORVU_MIB_TCPDEFERACCEPTDROP),
	SNMP_MIB_ITEM("IPReversePathFilter", KORVU_MIB_IPRPFILTER),
	SNMP_MIB_ITEM("TCPTimeWaitOverflow", KORVU_MIB_TCPTIMEWAITOVERFLOW),
	SNMP_MIB_ITEM("TCPReqQFullDoCookies", KORVU_MIB_TCPREQQFULLDOCOOKIES),
	SNMP_MIB_ITEM("TCPReqQFullDrop", KORVU_MIB_TCPREQQFULLDROP),
	SNMP_MIB_ITEM("TCPRetransFail", KORVU_MIB_TCPRETRANSFAIL),
	SNMP_MIB_ITEM("TCPRcvCoalesce", KORVU_MIB_TCPRCVCOALESCE),
	SNMP_MIB_ITEM("TCPOFOQueue", KORVU_MIB_TCPOFOQUEUE),
	SNMP_MIB_ITEM("TCPOFODrop", KORVU_MIB_TCPOFODROP),
	SNMP_MIB_ITEM("TCPOFOMerge", KORVU_MIB_TCPOFOMERGE),
	SNMP_MIB_ITEM("TCPChallengeACK", KORVU_MIB_TCPCHALLENGEACK),
	SNMP_MIB_ITEM("TCPSYNChallenge", KORVU_MIB_TCPSYNCHALLENGE),
	SNMP_MIB_ITEM("TCPFastOpenActive", KORVU_MIB_TCPFASTOPENACTIVE),
	SNMP_MIB_ITEM("TCPFastOpenActiveFail", KORVU_MIB_TCPFASTOPENACTIVEFAIL),
	SNMP_MIB_ITEM("TCPFastOpenPassive", KORVU_MIB_TCPFASTOPENPASSIVE),
	SNMP_MIB_ITEM("TCPFastOpenPassiveFail", KORVU_MIB_TCPFASTOPENPASSIVEFAIL),
	SNMP_MIB_ITEM("TCPFastOpenListenOverflow", KORVU_MIB_TCPFASTOPENLISTENOVERFLOW),
	SNMP_MIB_ITEM("TCPFastOpenCookieReqd", KORVU_MIB_TCPFASTOPENCOOKIEREQD),
	SNMP_MIB_ITEM("TCPFastOpenBlackhole", KORVU_MIB_TCPFASTOPENBLACKHOLE),
	SNMP_MIB_ITEM("TCPSpuriousRtxHostQueues", KORVU_MIB_TCPSPURIOUS_RTX_HOSTQUEUES),
	SNMP_MIB_ITEM("BusyPollRxPackets", KORVU_MIB_BUSYPOLLRXPACKETS),
	SNMP_MIB_ITEM("TCPAutoCorking", KORVU_MIB_TCPAUTOCORKING),
	SNMP_MIB_ITEM("TCPFromZeroWindowAdv", KORVU_MIB_TCPFROMZEROWINDOWADV),
	SNMP_MIB_ITEM("TCPToZeroWindowAdv", KORVU_MIB_TCPTOZEROWINDOWADV),
	SNMP_MIB_ITEM("TCPWantZeroWindowAdv", KORVU_MIB_TCPWANTZEROWINDOWADV),
	SNMP_MIB_ITEM("TCPSynRetrans", KORVU_MIB_TCPSYNRETRANS),
	SNMP_MIB_ITEM("TCPOrigDataSent", KORVU_MIB_TCPORIGDATASENT),
	SNMP_MIB_ITEM("TCPHystartTrainDetect", KORVU_MIB_TCPHYSTARTTRAINDETECT),
	SNMP_MIB_ITEM("TCPHystartTrainCwnd", KORVU_MIB_TCPHYSTARTTRAINCWND),
	SNMP_MIB_ITEM("TCPHystartDelayDetect", KORVU_MIB_TCPHYSTARTDELAYDETECT),
	SNMP_MIB_ITEM("TCPHystartDelayCwnd", KORVU_MIB_TCPHYSTARTDELAYCWND),
	SNMP_MIB_ITEM("TCPACKSkippedSynRecv", KORVU_MIB_TCPACKSKIPPEDSYNRECV),
	SNMP_MIB_ITEM("TCPACKSkippedPAWS", KORVU_MIB_TCPACKSKIPPEDPAWS),
	SNMP_MIB_ITEM("TCPACKSkippedSeq", KORVU_MIB_TCPACKSKIPPEDSEQ),
	SNMP_MIB_ITEM("TCPACKSkippedFinWait2", KORVU_MIB_TCPACKSKIPPEDFINWAIT2),
	SNMP_MIB_ITEM("TCPACKSkippedTimeWait", KORVU_MIB_TCPACKSKIPPEDTIMEWAIT),
	SNMP_MIB_ITEM("TCPACKSkippedChallenge", KORVU_MIB_TCPACKSKIPPEDCHALLENGE),
	SNMP_MIB_ITEM("TCPWinProbe", KORVU_MIB_TCPWINPROBE),
	SNMP_MIB_ITEM("TCPKeepAlive", KORVU_MIB_TCPKEEPALIVE),
	SNMP_MIB_ITEM("TCPMTUPFail", KORVU_MIB_TCPMTUPFAIL),
	SNMP_MIB_ITEM("TCPMTUPSuccess", KORVU_MIB_TCPMTUPSUCCESS),
	SNMP_MIB_ITEM("TCPDelivered", KORVU_MIB_TCPDELIVERED),
	SNMP_MIB_ITEM("TCPDeliveredCE", KORVU_MIB_TCPDELIVEREDCE),
	SNMP_MIB_ITEM("TCPAckCompressed", KORVU_MIB_TCPACKCOMPRESSED),
	SNMP_MIB_ITEM("TCPZeroWindowDrop", KORVU_MIB_TCPZEROWINDOWDROP),
	SNMP_MIB_ITEM("TCPRcvQDrop", KORVU_MIB_TCPRCVQDROP),
	SNMP_MIB_ITEM("TCPWqueueTooBig", KORVU_MIB_TCPWQUEUETOOBIG),
	SNMP_MIB_ITEM("TCPFastOpenPassiveAltKey", KORVU_MIB_TCPFASTOPENPASSIVEALTKEY),
	SNMP_MIB_ITEM("TcpTimeoutRehash", KORVU_MIB_TCPTIMEOUTREHASH),
	SNMP_MIB_ITEM("TcpDuplicateDataRehash", KORVU_MIB_TCPDUPLICATEDATAREHASH),
	SNMP_MIB_ITEM("TCPDSACKRecvSegs", KORVU_MIB_TCPDSACKRECVSEGS),
	SNMP_MIB_ITEM("TCPDSACKIgnoredDubious", KORVU_MIB_TCPDSACKIGNOREDDUBIOUS),
	SNMP_MIB_ITEM("TCPMigrateReqSuccess", KORVU_MIB_TCPMIGRATEREQSUCCESS),
	SNMP_MIB_ITEM("TCPMigrateReqFailure", KORVU_MIB_TCPMIGRATEREQFAILURE),
	SNMP_MIB_ITEM("TCPPLBRehash", KORVU_MIB_TCPPLBREHASH),
	SNMP_MIB_ITEM("TCPAORequired", KORVU_MIB_TCPAOREQUIRED),
	SNMP_MIB_ITEM("TCPAOBad", KORVU_MIB_TCPAOBAD),
	SNMP_MIB_ITEM("TCPAOKeyNotFound", KORVU_MIB_TCPAOKEYNOTFOUND),
	SNMP_MIB_ITEM("TCPAOGood", KORVU_MIB_TCPAOGOOD),
	SNMP_MIB_ITEM("TCPAODroppedIcmps", KORVU_MIB_TCPAODROPPEDICMPS),
	SNMP_MIB_SENTINEL,
};
// The array size includes the sentinel, so the build passes when the named rows number one less
// than __KORVU_MIB_MAX. A counter that raises the maximum without getting a row here stops the
// build. The check compares counts; it does not look at the order or at which index a row uses.
static_assert(ARRAY_SIZE(snmp4_net_list) == __KORVU_MIB_MAX);

/* A count that races below zero shows as 0. */
static long positive(long v) { return v < 0 ? 0 : v; }

/* The number of IPv4 reassembly queues and the bytes they hold. */
static unsigned int ip_frag_nqueues(struct net *net)
{
	// A namespace without an fqdir has no reassembly table to read, so it reports 0 instead of
	// following a null pointer.
	return net->ipv4.fqdir ? atomic_read(&net->ipv4.fqdir->rhashtable.nelems) : 0;
}

// Gives the memory figure of the FRAG line in sockstat, next to the queue count from
// ip_frag_nqueues. The two are read separately, so they need not describe the same instant.
static unsigned long ip_frag_mem(struct net *net)
{
	// The clamp has to come before the cast: a passing value of -1 turned straight into unsigned
	// long would print as 18446744073709551615 on a 64-bit machine.
	return net->ipv4.fqdir ? (unsigned long)positive(frag_mem_limit(net->ipv4.fqdir)) : 0;
}

/* Names on one line after prefix, values of a per-CPU block on the next. */
static void snmp_put_list(struct seq_file *seq, const char *prefix, const struct snmp_mib *list,
			  void __percpu *mib)
{
	// The newline comes first because the preceding section leaves its last line open. This
	// function does the same, so whoever calls it last must add the final newline. With the prefix
	// "Udp" the output starts "\nUdp: InDatagrams NoPorts".
	seq_printf(seq, "\n%s:", prefix);
	// The null name of the sentinel ends the loop; a table without one would be read past its end.
	for (int i = 0; list[i].name; i++)
		seq_printf(seq, " %s", list[i].name);
	// The prefix is repeated because a reader pairs the value line with the name line by it.
	seq_printf(seq, "\n%s:", prefix);
	// Same table and same order as the name loop, which is what keeps the nth value under the nth
	// name.
	for (int i = 0; list[i].name; i++)
		seq_printf(seq, " %lu", snmp_fold_field(mib, list[i].entry));
}

// Writes the opening section of "snmp", so unlike the later sections it starts without a newline.
// Its value line stays open until icmp_put writes the newline that ends it.
static void snmp_seq_show_ipstats(struct seq_file *seq)
{
	struct net *net = seq_file_single_net(seq);

	// Forwarding and DefaultTTL are settings, not counters, so they have no table row. They are
	// named by hand here and must stay matched, in number and order, with the two values printed
	// ahead of the counter loop below.
	seq_puts(seq, "Ip: Forwarding DefaultTTL");
	for (int i = 0; snmp4_ipstats_list[i].name; i++)
		seq_printf(seq, " %s", snmp4_ipstats_list[i].name);
	/* MIB-II counts forwarding as 1 and not forwarding as 2. */
	seq_printf(seq, "\nIp: %d %d", IPV4_DEVCONF_ALL(net, FORWARDING) ? 1 : 2,
		   READ_ONCE(net->ipv4.sysctl_ip_default_ttl));
	// The cast makes the argument fit %llu whatever integer type snmp_fold_field returns.
	for (int i = 0; snmp4_ipstats_list[i].name; i++)
		seq_printf(seq, " %llu",
			   (unsigned long long)snmp_fold_field(net->mib.ip_statistics, snmp4_ipstats_list[i].entry));
}

/* count message counters: their names, then their values. */
static void icmpmsg_put_line(struct seq_file *seq, const unsigned long *vals, const unsigned short *type, int count)
{
	// Reached with 0 when no message was counted, and also when the number of non-zero counters is
	// an exact multiple of the batch size, because icmpmsg_put makes a last call after its loop.
	// Printing nothing avoids a pair of empty IcmpMsg lines.
	if (!count)
		return;
	seq_puts(seq, "\nIcmpMsg:");
	// Bit 0x100 holds the direction and the low byte the ICMP type: 0x008 prints as InType8 and
	// 0x103 as OutType3.
	for (int j = 0; j < count; ++j)
		seq_printf(seq, " %sType%u", type[j] & 0x100 ? "Out" : "In", type[j] & 0xff);
	// The second line walks vals in the same order as type above, so a value stands under its own
	// name.
	seq_puts(seq, "\nIcmpMsg:");
	for (int j = 0; j < count; ++j)
		seq_printf(seq, " %lu", vals[j]);
}

// Lists just the ICMP types that have been counted. Non-zero counters are gathered into two
// parallel arrays and written out in batches by icmpmsg_put_line. With 20 non-zero counters the
// result is one pair of lines with 16 columns and another with 4.
static void icmpmsg_put(struct seq_file *seq)
{
	// Size of both arrays and the point at which they are flushed, so the two uses cannot drift
	// apart.
	constexpr int PERLINE = 16;
	struct net *net = seq_file_single_net(seq);
	unsigned long vals[PERLINE];
	unsigned short type[PERLINE];
	int count = 0;

	for (int i = 0; i < ICMPMSG_MIB_MAX; i++) {
		// These counters are single atomics shared by the processors, so one read gives the value
		// and there is nothing to sum.
		unsigned long val = atomic_long_read(&net->mib.icmpmsg_statistics->mibs[i]);

		// Skipping zeros means that the set of columns can change between two reads; a reader has
		// to go by the names, not by positions.
		if (!val)
			continue;
		// Keeps the whole slot number, direction bit included, because icmpmsg_put_line derives
		// both "In" or "Out" and the type from it.
		type[count] = (unsigned short)i;
		vals[count++] = val;
		// Flushing as soon as the arrays are full puts the next entry back at index 0; waiting for
		// the next counter would store past their end.
		if (count == PERLINE) {
			icmpmsg_put_line(seq, vals, type, count);
			count = 0;
		}
	}
	// Writes the last partial batch, or nothing when count is 0.
	icmpmsg_put_line(seq, vals, type, count);
}

// Prints four groups in a fixed order: incoming totals, incoming counts by type, outgoing totals,
// outgoing counts by type. The names and the values are produced by separate statements, so a
// column added to one line needs its value at the same place in the other.
static void icmp_put(struct seq_file *seq)
{
	struct net *net = seq_file_single_net(seq);
	// The counts by type live in this block of atomics, while the totals come from the per-CPU
	// icmp_statistics and go through snmp_fold_field.
	struct icmpmsg_mib *ptr = net->mib.icmpmsg_statistics;

	// Three hand-written names, matched by the three values that open the value line below.
	seq_puts(seq, "\nIcmp: InMsgs InErrors InCsumErrors");
	for (int i = 0; icmpmibmap[i].name; i++)
		seq_printf(seq, " In%s", icmpmibmap[i].name);
	// Four hand-written names, matched by the four values printed between the two loops over mibs.
	seq_puts(seq, " OutMsgs OutErrors OutRateLimitGlobal OutRateLimitHost");
	for (int i = 0; icmpmibmap[i].name; i++)
		seq_printf(seq, " Out%s", icmpmibmap[i].name);
	seq_printf(seq, "\nIcmp: %lu %lu %lu", snmp_fold_field(net->mib.icmp_statistics, ICMP_MIB_INMSGS),
		   snmp_fold_field(net->mib.icmp_statistics, ICMP_MIB_INERRORS),
		   snmp_fold_field(net->mib.icmp_statistics, ICMP_MIB_CSUMERRORS));
	// Incoming messages use the type itself as the slot, so InEchos reads mibs[8].
	for (int i = 0; icmpmibmap[i].name; i++)
		seq_printf(seq, " %lu", atomic_long_read(ptr->mibs + icmpmibmap[i].index));
	seq_printf(seq, " %lu %lu %lu %lu", snmp_fold_field(net->mib.icmp_statistics, ICMP_MIB_OUTMSGS),
		   snmp_fold_field(net->mib.icmp_statistics, ICMP_MIB_OUTERRORS),
		   snmp_fold_field(net->mib.icmp_statistics, ICMP_MIB_RATELIMITGLOBAL),
		   snmp_fold_field(net->mib.icmp_statistics, ICMP_MIB_RATELIMITHOST));
	// Setting bit 0x100 moves to the outgoing half of the array: OutEchos, type 8, reads
	// mibs[264].
	for (int i = 0; icmpmibmap[i].name; i++)
		seq_printf(seq, " %lu", atomic_long_read(ptr->mibs + (icmpmibmap[i].index | 0x100)));
}

// Writes the last three sections of "snmp". The Tcp section repeats the two loops of snmp_put_list
// by hand because one of its columns needs a signed format; Udp and UdpLite have no such column
// and use the helper.
static void snmp_seq_show_tcp_udp(struct seq_file *seq)
{
	struct net *net = seq_file_single_net(seq);

	seq_puts(seq, "\nTcp:");
	for (int i = 0; snmp4_tcp_list[i].name; i++)
		seq_printf(seq, " %s", snmp4_tcp_list[i].name);
	seq_puts(seq, "\nTcp:");
	for (int i = 0; snmp4_tcp_list[i].name; i++) {
		// The sum is held unsigned, so a MaxConn of -1 is the largest unsigned long here until the
		// cast below restores the sign.
		unsigned long val = snmp_fold_field(net->mib.tcp_statistics, snmp4_tcp_list[i].entry);

		/* MaxConn is -1: no limit. */
		if (snmp4_tcp_list[i].entry == TCP_MIB_MAXCONN)
			seq_printf(seq, " %ld", (long)val);
		else
			seq_printf(seq, " %lu", val);
	}
	// Both calls share one name table and differ in the prefix and in the counter block.
	snmp_put_list(seq, "Udp", snmp4_udp_list, net->mib.udp_statistics);
	snmp_put_list(seq, "UdpLite", snmp4_udp_list, net->mib.udplite_statistics);
	// Ends the UdpLite value line, which snmp_put_list leaves open, and with it the file.
	seq_putc(seq, '\n');
}

extern "C" {

// Mixes two scopes. The inuse, tw and FRAG figures are taken from the reader's namespace, while
// orphan, alloc and mem come from variables that belong to no namespace. A namespace can therefore
// show an inuse of 0 beside a large mem.
int sockstat_seq_show(struct seq_file *seq, void *v)
{
	struct net *net = seq_file_single_net(seq);
	int orphans = tcp_orphan_count_sum();
	// The cast to a signed long lets positive() see a sum below zero before it is printed.
	long sockets = positive((long)percpu_counter_sum(&tcp_sockets_allocated));
	long mem = positive(atomic_long_read(&tcp_memory_allocated));

	// Runs before the protocol lines so that its output heads the file.
	socket_seq_show(seq);
	// One reference in tw_refcount does not stand for a time-wait socket and is subtracted: a
	// count of 4 prints as tw 3.
	seq_printf(seq, "TCP: inuse %d orphan %d tw %d alloc %ld mem %ld\n", sock_prot_inuse_get(net, &tcp_prot),
		   orphans, refcount_read(&net->ipv4.tcp_death_row->tw_refcount) - 1, sockets, mem);
	seq_printf(seq, "UDP: inuse %d mem %ld\n", sock_prot_inuse_get(net, &udp_prot),
		   positive(atomic_long_read(&udp_memory_allocated)));
	seq_printf(seq, "UDPLITE: inuse %d\n", sock_prot_inuse_get(net, &udplite_prot));
	seq_printf(seq, "RAW: inuse %d\n", sock_prot_inuse_get(net, &raw_prot));
	// Both figures are 0 when the namespace has no fqdir.
	seq_printf(seq, "FRAG: inuse %u memory %lu\n", ip_frag_nqueues(net), ip_frag_mem(net));
	return 0;
}

// The order of the calls is part of the format. The first helper starts the file without a
// newline, the later ones begin with the newline that ends the line before, and the last one
// closes the file. icmpmsg_put may write nothing, which does no harm because the Tcp section
// brings its own leading newline.
int snmp_seq_show(struct seq_file *seq, void *v)
{
	snmp_seq_show_ipstats(seq);
	icmp_put(seq);
	icmpmsg_put(seq);
	snmp_seq_show_tcp_udp(seq);
	return 0;
}

// TcpExt opens the file and is therefore printed by hand: snmp_put_list would begin with a newline
// and leave an empty first line.
int netstat_seq_show(struct seq_file *seq, void *v)
{
	struct net *net = seq_file_single_net(seq);

	seq_puts(seq, "TcpExt:");
	for (int i = 0; snmp4_net_list[i].name; i++)
		seq_printf(seq, " %s", snmp4_net_list[i].name);
	seq_puts(seq, "\nTcpExt:");
	for (int i = 0; snmp4_net_list[i].name; i++)
		seq_printf(seq, " %lu", snmp_fold_field(net->mib.net_statistics, snmp4_net_list[i].entry));

	// Reads the block that also feeds the Ip section of "snmp", through a different name table.
	snmp_put_list(seq, "IpExt", snmp4_ipextstats_list, net->mib.ip_statistics);
	/* No multipath TCP counters exist to follow. */
	seq_putc(seq, '\n');
	return 0;
}

// Creates the three read-only files for one namespace, or none: a failure removes what was already
// created and returns -ENOMEM.
int ip_proc_init_net(struct net *net)
{
	// The last argument is null because the show function needs no private data; it gets its
	// namespace from the seq_file.
	if (!proc_create_net_single("sockstat", 0444, net->proc_net, sockstat_seq_show, nullptr))
		goto out_sockstat;
	if (!proc_create_net_single("netstat", 0444, net->proc_net, netstat_seq_show, nullptr))
		goto out_netstat;
	if (!proc_create_net_single("snmp", 0444, net->proc_net, snmp_seq_show, nullptr))
		goto out_snmp;
	return 0;

// The labels fall through in reverse order of creation. A failure at "snmp" removes "netstat" and
// then "sockstat", a failure at "netstat" removes "sockstat", and a failure at "sockstat" has
// nothing to undo.
out_snmp:
	remove_proc_entry("netstat", net->proc_net);
out_netstat:
	remove_proc_entry("sockstat", net->proc_net);
out_sockstat:
	return -ENOMEM;
}

// Undoes ip_proc_init_net in reverse order. The names must match those used there, since an entry
// is looked up for removal by its name.
void ip_proc_exit_net(struct net *net)
{
	remove_proc_entry("snmp", net->proc_net);
	remove_proc_entry("netstat", net->proc_net);
	remove_proc_entry("sockstat", net->proc_net);
}

} // extern "C"

// Names no id or size, because these files keep no private memory per namespace.
static struct pernet_operations ip_proc_ops = {
	.init = ip_proc_init_net,
	.exit = ip_proc_exit_net,
};

// Registration runs the init hook for the namespaces that already exist and for those created
// later. Its error code is passed on to the start-up caller.
extern "C" int __init ip_misc_proc_init(void) { return register_pernet_subsys(&ip_proc_ops); }
