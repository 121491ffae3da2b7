/* Integrity measurement as the securityfs files show it. In every boot the
 * list opens with the boot aggregate (a zero digest: there is no TPM), the
 * count file agrees with the list's lines and the binary list's records
 * parse to the same entries. Booted alone as init with "ima_policy=tcb"
 * on a ramfs root: the init program's own execution is listed; a file
 * mapped executable is listed once with its SHA-256 digest and path, and
 * again after it changed; a file on tmpfs is never listed; and a file
 * opened for writing while a measured reader holds it open gives one
 * "ToMToU" violation, listed with a zero digest; with "critical_data"
 * too, the kernel release follows the boot aggregate as an "ima-buf"
 * entry holding the release's bytes. Booted alone as init with
 * "ima_appraise=enforce": the policy file refuses readers and a second
 * writer, keeps the boot policy after a close without rules or with a bad
 * one, takes a policy from a file and line by line, then disappears; the ".ima"
 * keyring takes only a certificate a built-in key vouches for; a script
 * on tmpfs signed by that key runs, unsigned, stranger-signed or changed
 * it is refused with EACCES; a digest reference passes when it matches.
 * Keys built in before the policy are measured once it is loaded, and a
 * key added later at once. Then the verification module's control file: its checks, signatures
 * switched on, a portable metadata signature honoured and enforced. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include "ima_vectors.h"
#include "keys_pkey_vectors.h"
#include "utest.h"
#include <uapi/korvu/keyctl.h>

#define IMA "/sys/kernel/security/ima/"
#define MAPPED_SHA256 "9e22705866b8aafcc650ff4d950ea8be37602be6b8989d65ad5aeb34c6119c3b"
#define ZERO64 "0000000000000000000000000000000000000000000000000000000000000000"

static char list[1 << 17];

static const char *read_list(void)
{
	int fd = open(IMA "ascii_runtime_measurements", O_RDONLY);
	ssize_t n, total = 0;

	list[0] = 0;
	CHECK(fd >= 0);
	if (fd < 0)
		return list;
	while ((n = read(fd, list + total, sizeof(list) - 1 - total)) > 0)
		total += n;
	list[total] = 0;
	close(fd);
	return list;
}

static long read_number(const char *path)
{
	char buf[32] = "";
	int fd = open(path, O_RDONLY);

	CHECK(fd >= 0);
	if (fd < 0)
		return -1;
	CHECK(read(fd, buf, sizeof(buf) - 1) > 0);
	close(fd);
	return strtol(buf, NULL, 10);
}

static long count_lines(const char *text)
{
	long n = 0;

	for (; *text; text++)
		n += *text == '\n';
	return n;
}

/* How many lines of the list end in this digest and path. */
static int entries_for(const char *digest, const char *path)
{
	char want[512];
	const char *p = read_list();
	int n = 0;

	snprintf(want, sizeof(want), " ima-sig sha256:%s %s \n", digest, path);
	while ((p = strstr(p, want)) != NULL) {
		n++;
		p += strlen(want);
	}
	return n;
}

/* How many lines of the list hold both texts, the first before the second. */
static int count_entries(const char *a, const char *b)
{
	const char *line = read_list();
	int n = 0;

	while (*line) {
		const char *end = strchr(line, '\n');
		const char *pa = strstr(line, a);
		const char *pb = pa ? strstr(pa, b) : NULL;

		if (!end)
			break;
		n += pa && pb && pb < end;
		line = end + 1;
	}
	return n;
}

static void write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);

	CHECK(fd >= 0);
	CHECK_EQ(write(fd, text, strlen(text)), (long)strlen(text));
	close(fd);
}

static void map_exec(const char *path)
{
	int fd = open(path, O_RDONLY);
	void *p;

	CHECK(fd >= 0);
	p = mmap(NULL, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
	CHECK(p != MAP_FAILED);
	if (p != MAP_FAILED)
		munmap(p, 4096);
	close(fd);
}

/* The list's first line and the binary records, in every boot. */
static void list_files(void)
{
	const char *text = read_list();
	unsigned char rec[256];
	unsigned int v;
	int fd;

	/* The template digest is the SHA-1 of the fields with their lengths. */
	CHECK(strncmp(text, "10 4f38ef8f82bbc2a73f2169c57ff5c76e14ce353d ima-sig sha256:" ZERO64 " boot_aggregate \n",
		      3 + 40 + 8 + 8 + 64 + 15 + 2) == 0);
	CHECK_EQ(read_number(IMA "runtime_measurements_count"), count_lines(text));
	CHECK(read_number(IMA "violations") >= 0);

	/* register, SHA-1 digest, name length and name, data length, then
	 * the three fields each with its length. */
	fd = open(IMA "binary_runtime_measurements", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(read(fd, rec, 4 + 20 + 4 + 7 + 4 + 4 + 40 + 4 + 15 + 4), 4 + 20 + 4 + 7 + 4 + 4 + 40 + 4 + 15 + 4);
	close(fd);
	memcpy(&v, rec, 4);
	CHECK_EQ(v, 10);
	memcpy(&v, rec + 24, 4);
	CHECK_EQ(v, 7);
	CHECK(memcmp(rec + 28, "ima-sig", 7) == 0);
	memcpy(&v, rec + 35, 4);
	CHECK_EQ(v, 4 + 40 + 4 + 15 + 4);
	memcpy(&v, rec + 39, 4);
	CHECK_EQ(v, 40);
	CHECK(memcmp(rec + 43, "sha256:\0", 8) == 0);
	memcpy(&v, rec + 83, 4);
	CHECK_EQ(v, 15);
	CHECK(memcmp(rec + 87, "boot_aggregate\0", 15) == 0);
	memcpy(&v, rec + 102, 4);
	CHECK_EQ(v, 0);

	/* Nobody but root reads the list. */
	struct stat st;
	CHECK_EQ(stat(IMA "ascii_runtime_measurements_sha1", &st), 0);
	CHECK_EQ(st.st_mode & 0777, 0440);
}

static void tcb_policy(void)
{
	long before;
	int rfd, wfd;

	/* The kernel release, measured at start-up as labelled data. */
	struct utsname u;
	char want[300];
	CHECK_EQ(uname(&u), 0);
	strcpy(want, " kernel_version ");
	for (size_t i = 0; u.release[i]; i++)
		sprintf(want + strlen(want), "%02x", (unsigned char)u.release[i]);
	strcat(want, "\n");
	const char *second = strchr(read_list(), '\n');
	CHECK(second && strncmp(second + 1 + 3 + 40, " ima-buf sha256:", 16) == 0);
	CHECK(second && strstr(second, want) == strchr(second + 1, '\n') - strlen(want) + 1);

	/* The kernel executed this program under the policy. */
	CHECK(strstr(read_list(), " /utests/ima \n") != NULL);

	write_text("/ima_file", "korvu measured file\n");
	before = read_number(IMA "runtime_measurements_count");
	map_exec("/ima_file");
	map_exec("/ima_file");
	CHECK_EQ(entries_for("cc7f2e7868c735e66f92d720641043fa43940aca866b2f20c1c3591d576320aa", "/ima_file"), 1);
	CHECK(strstr(read_list(), "10 7e9b29eef24833f5dfdc8238e4767d1f6807bb1f ima-sig sha256:cc7f2e78") != NULL);
	CHECK_EQ(read_number(IMA "runtime_measurements_count"), before + 1);

	/* A change makes the file due again, with its new digest. */
	write_text("/ima_file", "korvu measured file, changed\n");
	map_exec("/ima_file");
	CHECK_EQ(entries_for("c12388d6729058f91a2255687c60b13f79a273003c448ad51048ae6801b76ba7", "/ima_file"), 1);
	CHECK_EQ(read_number(IMA "runtime_measurements_count"), before + 2);

	/* A user's executable mapping is measured though its open is not
	 * (the policy measures only root's reads). */
	write_text("/ima_mapped", "korvu mapped file\n");
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000))
			_exit(99);
		map_exec("/ima_mapped");
		_exit(utest_failures);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(entries_for(MAPPED_SHA256, "/ima_mapped"), 1);
	CHECK_EQ(read_number(IMA "runtime_measurements_count"), before + 3);

	/* tmpfs is one of the file systems the policy leaves out. */
	mkdir("/ima_tmp", 0755);
	CHECK_EQ(mount("tmpfs", "/ima_tmp", "tmpfs", 0, NULL), 0);
	write_text("/ima_tmp/f", "korvu unmeasured file\n");
	map_exec("/ima_tmp/f");
	CHECK_EQ(read_number(IMA "runtime_measurements_count"), before + 3);
	umount("/ima_tmp");

	/* Root's read measures the file; a writer meanwhile is a violation,
	 * reported once, listed with a zero digest. */
	write_text("/ima_read", "read by root\n");
	long violations = read_number(IMA "violations");
	rfd = open("/ima_read", O_RDONLY);
	CHECK(rfd >= 0);
	wfd = open("/ima_read", O_WRONLY);
	CHECK(wfd >= 0);
	close(wfd);
	CHECK_EQ(read_number(IMA "violations"), violations + 1);
	CHECK_EQ(entries_for(ZERO64, "/ima_read"), 1);
	close(rfd);
}

/* The status a program exits with, or minus the errno its exec failed
 * with. */
static int run(const char *path)
{
	int status = -1;
	pid_t pid = fork();

	if (pid == 0) {
		char *argv[] = {(char *)path, NULL};
		char *envp[] = {NULL};

		execve(path, argv, envp);
		_exit(200 + errno);
	}
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1000;
	return WEXITSTATUS(status) >= 200 ? -(WEXITSTATUS(status) - 200) : WEXITSTATUS(status);
}

/* The signed script's interpreter run exits with this. */
#define SCRIPT_RAN 42

/* The serial number of a keyring as /proc/keys lists it, or -1. */
static long find_keyring(const char *name)
{
	char line[256], type[32], desc[128];
	unsigned int id;
	FILE *f = fopen("/proc/keys", "r");
	long found = -1;

	CHECK(f != NULL);
	if (!f)
		return -1;
	while (fgets(line, sizeof(line), f))
		if (sscanf(line, "%x %*s %*s %*s %*s %*s %*s %31s %127s", &id, type, desc) == 3 &&
		    !strcmp(type, "keyring") && strlen(desc) == strlen(name) + 1 && !strncmp(desc, name, strlen(name)))
			found = id;
	fclose(f);
	return found;
}

static void write_file(const char *path, const void *data, size_t len, const void *xattr, size_t xlen)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);

	CHECK(fd >= 0);
	CHECK_EQ(write(fd, data, len), (long)len);
	close(fd);
	if (xattr)
		CHECK_EQ(setxattr(path, "security.ima", xattr, xlen, 0), 0);
}

#define POLICY IMA "policy"

static void policy_file(void)
{
	static const char first[] = "appraise func=BPRM_CHECK fsmagic=0x01021994 fowner=1000\n";
	static const char rules[] = "appraise func=BPRM_CHECK fsmagic=0x01021994 appraise_type=imasig\n"
				    "appraise func=FILE_CHECK fsmagic=0x01021994 fowner=2000\n"
				    "measure func=BPRM_CHECK fsmagic=0x01021994\n"
				    "measure func=KEY_CHECK keyrings=.builtin_trusted_keys|.ima\n";
	const char *rest = strchr(rules, '\n') + 1;
	int fd;

	/* Written only, by one writer at a time. */
	CHECK_ERR(open(POLICY, O_RDONLY), EACCES);
	CHECK_ERR(open(POLICY, O_RDWR), EACCES);
	fd = open(POLICY, O_WRONLY);
	CHECK(fd >= 0);
	CHECK_ERR(open(POLICY, O_WRONLY), EBUSY);
	/* A close without rules, or after a bad one, keeps the boot policy. */
	close(fd);
	fd = open(POLICY, O_WRONLY);
	CHECK(fd >= 0);
	CHECK_ERR(write(fd, "measure no_such_token\n", 22), EINVAL);
	CHECK_EQ(write(fd, "measure func=BPRM_CHECK\n", 24), 24);
	CHECK_ERR(write(fd, "/no/such/policy", 15), ENOENT);
	close(fd);
	/* Rules come from a file named by its path, then from each write,
	 * one line at a time: the writer goes on from where it stopped. */
	write_text("/ima_rules", first);
	fd = open(POLICY, O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, "/ima_rules", 10), 10);
	CHECK_EQ(write(fd, rules, strlen(rules)), rest - rules);
	while (*rest) {
		long n = write(fd, rest, strlen(rest));

		CHECK_EQ(n, strchr(rest, '\n') + 1 - rest);
		if (n <= 0)
			break;
		rest += n;
	}
	close(fd);
	/* Loaded once per boot: the file is gone. */
	CHECK_ERR(open(POLICY, O_WRONLY), ENOENT);
}

/* Opens of user 2000's files are appraised: one written without a
 * reference value is refused, while an unnamed O_TMPFILE file passes from
 * the start and gets its reference value when it is released, so once
 * linked it opens again. */
static void tmpfile_appraised(void)
{
	static const char text[] = "made unnamed\n";

	CHECK_EQ(mkdir("/ima_tmp/u2000", 0755), 0);
	CHECK_EQ(chown("/ima_tmp/u2000", 2000, 2000), 0);
	write_file("/ima_tmp/u2000/plain", text, strlen(text), NULL, 0);
	CHECK_EQ(chown("/ima_tmp/u2000/plain", 2000, 2000), 0);
	pid_t pid = fork();
	if (pid == 0) {
		char proc[64], xattr[64];

		if (setgid(2000) || setuid(2000))
			_exit(99);
		CHECK_ERR(open("/ima_tmp/u2000/plain", O_RDONLY), EACCES);
		int fd = open("/ima_tmp/u2000", O_TMPFILE | O_RDWR, 0644);
		CHECK(fd >= 0);
		CHECK_EQ(write(fd, text, strlen(text)), (long)strlen(text));
		snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
		CHECK_EQ(linkat(AT_FDCWD, proc, AT_FDCWD, "/ima_tmp/u2000/linked", AT_SYMLINK_FOLLOW), 0);
		close(fd);
		/* A SHA-256 digest: type 4, algorithm 4, 32 bytes. */
		CHECK_EQ(getxattr("/ima_tmp/u2000/linked", "security.ima", xattr, sizeof(xattr)), 34);
		fd = open("/ima_tmp/u2000/linked", O_RDONLY);
		CHECK(fd >= 0);
		close(fd);
		_exit(utest_failures);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void appraise_policy(void)
{
	static const char script[] = IMA_SIGNED_SCRIPT;
	unsigned char digest[2 + sizeof(ima_script_sha256)] = {4, 4};
	long ima;
	int fd;

	mkdir("/ima_tmp", 0755);
	CHECK_EQ(mount("tmpfs", "/ima_tmp", "tmpfs", 0, NULL), 0);
	write_file("/ima_tmp/signed", script, strlen(script), ima_script_sig, sizeof(ima_script_sig));
	write_file("/ima_tmp/unsigned", script, strlen(script), NULL, 0);
	write_file("/ima_tmp/stranger", script, strlen(script), ima_script_stranger_sig,
		   sizeof(ima_script_stranger_sig));
	memcpy(digest + 2, ima_script_sha256, sizeof(ima_script_sha256));
	write_file("/ima_tmp/digest", script, strlen(script), digest, sizeof(digest));
	digest[2] ^= 1;
	write_file("/ima_tmp/bad_digest", script, strlen(script), digest, sizeof(digest));
	write_file("/ima_tmp/no_digest", script, strlen(script), NULL, 0);
	for (const char *const *p = (const char *const[]){"/ima_tmp/digest", "/ima_tmp/bad_digest",
							    "/ima_tmp/no_digest", NULL};
	     *p; p++)
		CHECK_EQ(chown(*p, 1000, 1000), 0);

	/* Nothing is appraised before the policy says so. */
	CHECK_EQ(run("/ima_tmp/unsigned"), SCRIPT_RAN);
	policy_file();

	/* Reference values are checked before they are kept. */
	CHECK_ERR(setxattr("/ima_tmp/unsigned", "security.ima", "\x07\x01", 2, 0), EINVAL);
	CHECK_ERR(setxattr("/ima_tmp/unsigned", "security.ima", "", 0, 0), EINVAL);
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000))
			_exit(99);
		CHECK_ERR(setxattr("/ima_tmp/no_digest", "security.ima", digest, sizeof(digest), 0), EPERM);
		_exit(utest_failures);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* With no audit daemon the records go to the kernel log, at most ten
	 * in five seconds: the policy's records are past that window before
	 * the appraisals write theirs. */
	sleep(6);

	/* The keys built in before the policy existed waited for it: the
	 * build's own and the test key, one event each. */
	CHECK_EQ(count_entries(" ima-buf sha256:", " .builtin_trusted_keys 3082"), 2);
	CHECK_EQ(count_entries(" ima-buf sha256:", " .ima "), 0);

	/* The key is not trusted for appraisal yet. */
	CHECK_EQ(run("/ima_tmp/signed"), -EACCES);
	ima = find_keyring(".ima");
	CHECK(ima > 0);
	CHECK_ERR(syscall(SYS_add_key, "asymmetric", NULL, ima_stranger_cert, sizeof(ima_stranger_cert), ima),
		  ENOKEY);
	CHECK_ERR(syscall(SYS_add_key, "asymmetric", NULL, pkey_cert, sizeof(pkey_cert), ima), ENOKEY);
	CHECK(syscall(SYS_add_key, "asymmetric", NULL, ima_trusted_cert, sizeof(ima_trusted_cert), ima) > 0);
	/* Measured at once now, with the certificate's bytes. */
	CHECK_EQ(count_entries(" ima-buf sha256:", " .ima 3082"), 1);

	CHECK_EQ(run("/ima_tmp/signed"), SCRIPT_RAN);
	CHECK_EQ(run("/ima_tmp/signed"), SCRIPT_RAN);
	CHECK_EQ(run("/ima_tmp/unsigned"), -EACCES);
	CHECK_EQ(run("/ima_tmp/stranger"), -EACCES);
	/* The owner 1000 rule asks for a matching digest, no signature. */
	CHECK_EQ(run("/ima_tmp/digest"), SCRIPT_RAN);
	CHECK_EQ(run("/ima_tmp/bad_digest"), -EACCES);
	CHECK_EQ(run("/ima_tmp/no_digest"), -EACCES);

	/* The measure rule lists the signed script with its signature. */
	char want[64 + 40];
	char *p = want;
	for (size_t i = 0; i < sizeof(ima_script_sha256); i++)
		p += sprintf(p, "%02x", ima_script_sha256[i]);
	strcpy(p, " /ima_tmp/signed 030204");
	CHECK(strstr(read_list(), want) != NULL);

	tmpfile_appraised();

	/* Changed, a signed script no longer runs. */
	write_file("/ima_tmp/changed", script, strlen(script), ima_script_sig, sizeof(ima_script_sig));
	CHECK_EQ(run("/ima_tmp/changed"), SCRIPT_RAN);
	fd = open("/ima_tmp/changed", O_WRONLY | O_APPEND);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, "# changed\n", 10), 10);
	close(fd);
	CHECK_EQ(run("/ima_tmp/changed"), -EACCES);
}

#define EVM "/sys/kernel/security/evm"

static long read_evm(void)
{
	char buf[32] = "";
	int fd = open(EVM, O_RDONLY);

	CHECK(fd >= 0);
	CHECK(read(fd, buf, sizeof(buf) - 1) > 0);
	close(fd);
	/* No newline follows the number. */
	CHECK(strchr(buf, '\n') == NULL);
	return strtol(buf, NULL, 0);
}

static long write_evm(const char *text)
{
	int fd = open(EVM, O_WRONLY);
	long n;

	CHECK(fd >= 0);
	n = write(fd, text, strlen(text));
	close(fd);
	return n;
}

/* The verification module once signatures are switched on: a script whose
 * metadata carries a portable signature by the trusted key runs, one with
 * no "security.evm" is refused, and a signed file's mode stays put. */
static void evm_signatures(void)
{
	static const char script[] = IMA_SIGNED_SCRIPT;
	long evm;

	/* Attributes are written before the module guards them. */
	write_file("/ima_tmp/evm_signed", script, strlen(script), ima_script_sig, sizeof(ima_script_sig));
	CHECK_EQ(chmod("/ima_tmp/evm_signed", 0755), 0);
	CHECK_EQ(setxattr("/ima_tmp/evm_signed", "security.evm", ima_script_evm_sig, sizeof(ima_script_evm_sig), 0),
		 0);
	write_file("/ima_tmp/evm_missing", script, strlen(script), ima_script_sig, sizeof(ima_script_sig));

	CHECK_EQ(read_evm(), 0);
	CHECK_ERR(write_evm("0"), EINVAL);
	CHECK_ERR(write_evm("8"), EINVAL);
	/* No "evm-key" exists: the HMAC key cannot be loaded. */
	CHECK_ERR(write_evm("1"), ENOENT);
	CHECK_ERR(write_evm("01"), ENOENT);
	CHECK_ERR(write_evm("0x1"), ENOENT);
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(99);
		CHECK_ERR(open(EVM, O_WRONLY), EACCES);
		_exit(utest_failures);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(read_evm(), 0);

	CHECK_EQ(write_evm("2"), 1);
	CHECK_EQ(read_evm(), 2);
	evm = find_keyring(".evm");
	CHECK(evm > 0);
	CHECK_ERR(syscall(SYS_add_key, "asymmetric", NULL, ima_stranger_cert, sizeof(ima_stranger_cert), evm),
		  ENOKEY);
	CHECK(syscall(SYS_add_key, "asymmetric", NULL, ima_trusted_cert, sizeof(ima_trusted_cert), evm) > 0);

	/* User space installs signatures, never HMACs. */
	CHECK_ERR(setxattr("/ima_tmp/evm_missing", "security.evm", "\x02", 1, 0), EPERM);
	CHECK_ERR(setxattr("/ima_tmp/evm_missing", "security.evm", "", 0, 0), EINVAL);

	CHECK_EQ(run("/ima_tmp/evm_signed"), SCRIPT_RAN);
	CHECK_EQ(run("/ima_tmp/evm_missing"), -EACCES);
	/* The portable signature covers the mode and "security.ima". */
	CHECK_ERR(chmod("/ima_tmp/evm_signed", 0700), EPERM);
	CHECK_ERR(setxattr("/ima_tmp/evm_signed", "security.ima", ima_script_stranger_sig,
			   sizeof(ima_script_stranger_sig), 0),
		  EPERM);
	CHECK_EQ(chmod("/ima_tmp/evm_signed", 0755), 0);

	/* Metadata writes may be allowed while no HMAC key is loaded. */
	CHECK_EQ(write_evm("4"), 1);
	CHECK_EQ(read_evm(), 6);
	CHECK_EQ(chmod("/ima_tmp/evm_signed", 0700), 0);
}

/* The HMAC key: the secret of the encrypted key "evm-key", which the
 * kernel copies and then wipes in the key (a blob read afterwards seals
 * other bytes under the same IV). A new file's "security.ima" brings an
 * HMAC in "security.evm", renewed when the mode changes, and the appraised
 * script runs; once the key is in, the setting is closed. */
static void evm_hmac(void)
{
	static const char script[] = IMA_SIGNED_SCRIPT;
	static const char prefix[] = "default user:evm-master 32 ";
	char before[400] = "", after[400] = "";
	unsigned char hmac1[64], hmac2[64];
	long k, n;

	CHECK(syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, 0) > 0);
	CHECK(syscall(SYS_add_key, "user", "evm-master", "evm master key bytes", 20, KEY_SPEC_SESSION_KEYRING) > 0);
	k = syscall(SYS_add_key, "encrypted", "evm-key", "new user:evm-master 32", 22, KEY_SPEC_SESSION_KEYRING);
	CHECK(k > 0);
	n = syscall(SYS_keyctl, KEYCTL_READ, k, before, sizeof(before) - 1);
	CHECK_EQ(n, (long)strlen(prefix) + 162);

	CHECK_EQ(write_evm("1"), 1);
	CHECK_EQ(read_evm(), 3);
	CHECK_ERR(write_evm("2"), EPERM);
	n = syscall(SYS_keyctl, KEYCTL_READ, k, after, sizeof(after) - 1);
	CHECK_EQ(n, (long)strlen(before));
	CHECK(strncmp(before, after, strlen(prefix) + 34) == 0 && strcmp(before, after) != 0);

	write_file("/ima_tmp/hmac_new", script, strlen(script), ima_script_sig, sizeof(ima_script_sig));
	n = getxattr("/ima_tmp/hmac_new", "security.evm", hmac1, sizeof(hmac1));
	CHECK_EQ(n, 21);
	CHECK_EQ(hmac1[0], 2);
	CHECK_EQ(chmod("/ima_tmp/hmac_new", 0700), 0);
	CHECK_EQ(getxattr("/ima_tmp/hmac_new", "security.evm", hmac2, sizeof(hmac2)), 21);
	CHECK(memcmp(hmac1, hmac2, 21) != 0);
	CHECK_EQ(run("/ima_tmp/hmac_new"), SCRIPT_RAN);
}

int main(int argc, char **argv)
{
	struct stat st;
	char cmdline[512] = "";
	int fd;

	/* Run as the interpreter of a script under test. */
	if (argc == 2 && !strncmp(argv[1], "/ima_tmp/", 9))
		return SCRIPT_RAN;
	utest_need_proc();
	if (stat("/sys/kernel", &st)) {
		mkdir("/sys", 0755);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
	}
	if (stat(IMA, &st))
		CHECK_EQ(mount("securityfs", "/sys/kernel/security", "securityfs", 0, NULL), 0);
	fd = open("/proc/cmdline", O_RDONLY);
	if (fd >= 0) {
		CHECK(read(fd, cmdline, sizeof(cmdline) - 1) >= 0);
		close(fd);
	}

	list_files();
	if (strstr(cmdline, "ima_policy=tcb")) {
		tcb_policy();
		printf("ima: tcb boot: %d failures\n", utest_failures);
		utest_drain_output();
	} else if (strstr(cmdline, "ima_appraise=enforce")) {
		appraise_policy();
		evm_signatures();
		evm_hmac();
		printf("ima: appraise boot: %d failures\n", utest_failures);
		utest_drain_output();
	} else {
		printf("ima: %d failures\n", utest_failures);
	}
	return utest_result();
}
