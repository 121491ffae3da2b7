#!/usr/bin/env bash
# Makes the Debian 12 root that systemd boots (make accept-systemd): the
# packages of packages.txt with Debian's essential packages and everything
# they depend on, in the versions the archive serves now (usr/fetch-debs.sh
# --closure: downloaded and unpacked, not installed), then on the host what
# the packages' configuration scripts would have done on a new system, and
# the tree written with tools/zid4-image to a disk with a GUID partition
# table, the root file system in partition 1.
#
#   make-root.sh OUT APTDIR DEBDIR PACKAGES ZID4_IMAGE [SIZE]
#
# APTDIR holds apt's view of the archive and DEBDIR the downloaded
# packages, both kept between builds. OUT is the disk image (SIZE, 2G by
# default, sparse); OUT.versions records the version of each package.
# The tree's own programs (systemd-sysusers, systemctl, systemd-hwdb,
# ssh-keygen) do the configuration, run on the host through the tree's own
# loader and libraries, so the host needs none of them.
#
# For tests only: root's password is "korvu", and root's ssh key pair
# (root/.ssh/id_ed25519, its public half authorized) has no passphrase.
set -euo pipefail
. "$(dirname "$0")/../debian-tree.sh"
debian_who=make-root

[ $# -ge 5 ] && [ $# -le 6 ] || { echo "usage: make-root.sh OUT APTDIR DEBDIR PACKAGES ZID4_IMAGE [SIZE]" >&2; exit 2; }
out=$1 aptdir=$2 debdir=$3 packages=$4 zid4_image=$5 size=${6:-2G}
here=$(cd "$(dirname "$0")" && pwd)

mkdir -p "$(dirname "$out")"
tree=$(mktemp -d "$(dirname "$out")/systemd-tree.XXXXXX")
trap 'rm -rf "$tree"' EXIT
"$here/../fetch-debs.sh" --closure --versions "$out.versions.tmp" "$aptdir" "$debdir" "$tree" "$packages"
mv "$out.versions.tmp" "$out.versions"
debian_tree_merge_usr "$tree"
debian_tree_drop_docs "$tree"
debian_tree_check_libraries "$tree" "$packages"

# A program of the tree, run on the host by the tree's loader with the
# tree's libraries (before its own run path, which names host paths).
multiarch=usr/lib/x86_64-linux-gnu
in_tree() {
  local prog=$1
  shift
  "$tree/usr/lib64/ld-linux-x86-64.so.2" --library-path "$tree/$multiarch:$tree/$multiarch/systemd" \
    "$tree/$prog" "$@"
}

# The names that alternatives and the packages' scripts would have made.
ln -sf dash "$tree/usr/bin/sh"
ln -sf mawk "$tree/usr/bin/awk"
ln -sf which.debianutils "$tree/usr/bin/which"
ln -sf less "$tree/usr/bin/pager"
mkdir -p "$tree"/{dev,proc,sys,tmp,run,root,home,var/tmp,var/log/journal,mnt,srv,opt}
chmod 1777 "$tree/tmp" "$tree/var/tmp"
chmod 0700 "$tree/root"
cp "$tree/usr/share/libc-bin/nsswitch.conf" "$tree/etc/nsswitch.conf"
sed -i 's/^\(passwd\|group\):\( *\)files$/\1:\2files systemd/' "$tree/etc/nsswitch.conf"
cp "$tree/usr/share/base-files/profile" "$tree/etc/profile"
cp "$tree/usr/share/base-files/dot.profile" "$tree/root/.profile"
cp "$tree/usr/share/base-files/dot.bashrc" "$tree/root/.bashrc"
# The master files with the passwords moved to the shadow files, as the
# installer's shadowconfig does: a "*" left in /etc/passwd would be taken
# for the hash itself, and no password would ever match.
awk 'BEGIN { FS = OFS = ":" } { $2 = "x"; print }' "$tree/usr/share/base-passwd/passwd.master" >"$tree/etc/passwd"
awk 'BEGIN { FS = OFS = ":" } { $2 = "x"; print }' "$tree/usr/share/base-passwd/group.master" >"$tree/etc/group"

# Root's test-only password; every other account of the master files is
# locked. SHA-512 crypt, which pam_unix verifies.
hash=$(python3 -c 'import sys, warnings; warnings.simplefilter("ignore"); import crypt; print(crypt.crypt("korvu", "$6$korvu.test.only$"))' 2>/dev/null ||
  openssl passwd -6 -salt korvu.test.only korvu)
days=$(( $(date +%s) / 86400 ))
awk -F: -v hash="$hash" -v days="$days" '{ printf "%s:%s:%d:0:99999:7:::\n", $1, ($1 == "root" ? hash : "*"), days }' \
  "$tree/etc/passwd" >"$tree/etc/shadow"
awk -F: '{ printf "%s:*::\n", $1 }' "$tree/etc/group" >"$tree/etc/gshadow"
chmod 0640 "$tree/etc/shadow" "$tree/etc/gshadow"
chgrp 42 "$tree/etc/shadow" "$tree/etc/gshadow" 2>/dev/null || true
# The accounts the packages' scripts add (sshd's privilege separation,
# udev's device groups) and those their sysusers.d files name (the bus,
# the journal, networkd).
mkdir -p "$tree/etc/sysusers.d"
echo 'u sshd - "sshd privilege separation" /run/sshd /usr/sbin/nologin' >"$tree/etc/sysusers.d/sshd.conf"
printf 'g %s -\n' input kvm render sgx >"$tree/etc/sysusers.d/udev.conf"
in_tree usr/bin/systemd-sysusers --root "$tree" >/dev/null

# PAM's shared stacks, as pam-auth-update writes them from the profiles of
# /usr/share/pam-configs ("unix", and "systemd" for interactive sessions).
for kind in auth account password session session-noninteractive; do
  case $kind in
  auth) primary='auth	[success=1 default=ignore]	pam_unix.so nullok' ;;
  account) primary='account	[success=1 new_authtok_reqd=done default=ignore]	pam_unix.so' ;;
  password) primary='password	[success=1 default=ignore]	pam_unix.so obscure yescrypt' ;;
  session*) primary='session	[default=1]			pam_permit.so' ;;
  esac
  type=${kind%%-*}
  {
    echo "# The shared $type stack (what pam-auth-update writes for the unix and systemd profiles)."
    echo "$primary"
    echo "$type	requisite			pam_deny.so"
    echo "$type	required			pam_permit.so"
    if [ "$type" = session ]; then
      echo "session	required	pam_unix.so"
      [ "$kind" = session-noninteractive ] || echo "session	optional	pam_systemd.so"
    fi
  } >"$tree/etc/pam.d/common-$kind"
done

: >"$tree/etc/environment"
echo korvu >"$tree/etc/hostname"
cat >"$tree/etc/hosts" <<'EOF'
127.0.0.1	localhost
127.0.1.1	korvu
::1	localhost ip6-localhost ip6-loopback
EOF
# The root is the one the kernel mounted read-write (root= and rw on its
# command line): nothing for fstab to mount or check.
echo "# / is mounted by the kernel (root= on its command line)." >"$tree/etc/fstab"
od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$tree/etc/machine-id"
echo >>"$tree/etc/machine-id"

# sshd: its configuration, host keys, and root's test-only key pair.
cp "$tree/usr/share/openssh/sshd_config" "$tree/etc/ssh/sshd_config"
in_tree usr/bin/ssh-keygen -q -A -f "$tree"
mkdir -p "$tree/root/.ssh"
chmod 0700 "$tree/root/.ssh"
in_tree usr/bin/ssh-keygen -q -t ed25519 -N '' -C root@korvu -f "$tree/root/.ssh/id_ed25519"
cp "$tree/root/.ssh/id_ed25519.pub" "$tree/root/.ssh/authorized_keys"

# systemd-networkd configures the host end of the netkit pair the test
# makes; the machine has no network card, so nothing waits for one.
mkdir -p "$tree/etc/systemd/network"
cat >"$tree/etc/systemd/network/10-nk0.network" <<'EOF'
[Match]
Name=nk0

[Network]
Address=2001:db8:5::1/64
LinkLocalAddressing=no
IPv6AcceptRA=no
EOF
in_tree usr/bin/systemctl --root "$tree" --quiet enable ssh.service systemd-networkd.service
in_tree usr/bin/systemctl --root "$tree" --quiet disable systemd-networkd-wait-online.service
in_tree usr/bin/systemctl --root "$tree" --quiet set-default multi-user.target

# What the boot's update units would do on a first boot (the device
# database, the loader's cache), done here, and /etc and /var marked as
# up to date with /usr so that they do not run.
in_tree usr/bin/systemd-hwdb --root "$tree" update
ldconfig -r "$tree"
for d in etc var; do
  printf 'TIMESTAMP_NSEC=%s\n' "$(date -r "$tree/usr" +%s%N)" >"$tree/$d/.updated"
  touch -r "$tree/usr" "$tree/$d/.updated"
done

"$zid4_image" make "$out.tmp" "$size" --gpt -E label=root -d "$tree"
mv "$out.tmp" "$out"
