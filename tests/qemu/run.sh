#!/usr/bin/env bash
# Boots Debian's generic kernel under QEMU with an initramfs holding the guest test program and
# the evdev and uinput modules, runs the program and passes or fails with it.
# Usage: run.sh <guest-binary>. Exit 77 (skipped) when QEMU or a suitable kernel is missing.
set -euo pipefail
bin=${1:?usage: run.sh <guest-binary>}
timeout_s=${FV_QEMU_TIMEOUT:-300}

if ! command -v qemu-system-x86_64 >/dev/null; then
  echo "SKIP: qemu-system-x86_64 is not installed (scripts/install-deps installs qemu-system-x86)"; exit 77
fi
K=""
if [ -d /lib/modules ]; then
  K=$(ls /lib/modules | grep -v cloud | sort -V | tail -1 || true)
fi
if [ -z "$K" ] || [ ! -r "/boot/vmlinuz-$K" ]; then
  echo "SKIP: no generic kernel image in /boot (scripts/install-deps installs linux-image-amd64)"; exit 77
fi
mods=/lib/modules/$K/kernel/drivers/input
find_mod() { for f in "$1".ko "$1".ko.xz "$1".ko.zst; do [ -e "$f" ] && { echo "$f"; return; }; done; }
evdev=$(find_mod "$mods/evdev"); uinput=$(find_mod "$mods/misc/uinput")
if [ -z "$evdev" ] || [ -z "$uinput" ]; then
  echo "SKIP: kernel $K lacks evdev/uinput modules"; exit 77
fi
busybox=$(command -v busybox || true)
if [ -z "$busybox" ] || ! command -v cpio >/dev/null; then
  echo "SKIP: busybox-static and cpio are needed"; exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,mod,tmp}
cp "$busybox" "$root/bin/busybox"
for m in "$evdev" "$uinput"; do
  case "$m" in
    *.xz) xz -dc "$m" > "$root/mod/$(basename "${m%.xz}")" ;;
    *.zst) zstd -qdc "$m" > "$root/mod/$(basename "${m%.zst}")" ;;
    *) cp "$m" "$root/mod/" ;;
  esac
done
cp "$bin" "$root/bin/guest-test"
# Shared libraries the test program needs, at their own paths.
if ldd "$bin" >/dev/null 2>&1; then
  for lib in $(ldd "$bin" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
fi
cat > "$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sys /sys
/bin/busybox mount -t devtmpfs dev /dev
/bin/busybox insmod /mod/evdev.ko
/bin/busybox insmod /mod/uinput.ko
/bin/guest-test
echo "EXIT=$?"
/bin/busybox poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initrd.gz"

accel=()
if [ -w /dev/kvm ]; then accel=(-enable-kvm -cpu host); fi
set +e
timeout "$timeout_s" qemu-system-x86_64 "${accel[@]}" -m 512 -smp 2 -nographic -no-reboot \
  -kernel "/boot/vmlinuz-$K" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 quiet panic=-1" < /dev/null > "$work/console.log" 2>&1
qrc=$?
set -e
tr -d '\r' < "$work/console.log" | grep -E '^(ok |FAIL|== |[0-9]+ failure)' || true
status=$(tr -d '\r' < "$work/console.log" | sed -n 's/^EXIT=\([0-9]*\).*/\1/p' | tail -1)
if [ -z "$status" ]; then
  echo "FAIL: the guest never reported a result (qemu exit $qrc)"
  tail -40 "$work/console.log"
  exit 1
fi
[ "$status" = 0 ] || { echo "FAIL: guest test exited with $status"; exit 1; }
echo "PASS: guest tests passed on kernel $K"
