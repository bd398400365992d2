#!/bin/sh
# Builds the service's container image from scratch with buildah, offline: no base image is
# pulled. The image holds the release executable, exactly the shared libraries it links and the
# dynamic loader, Debian's CA certificates (bundle and hashed directory), the time-zone data, and
# /etc/passwd, /etc/group and /etc/nsswitch.conf naming the user it runs as. There is no shell.
#
#   deploy/image/build.sh                        build/release/conservation -> localhost/conservation:latest
#   BINARY=/path/conservation IMAGE=name:tag deploy/image/build.sh
#   BINARY=/path/program NAME=program IMAGE=name:tag deploy/image/build.sh
#
# NAME (default conservation) is the executable's name in the image, /usr/local/bin/NAME, and the
# image's entrypoint: the same kind of image for another program (the checks in tests/deploy build
# one of the mock upstream). Everything else but the description is as for the service.
#
# Needs root (or a user namespace buildah can use), buildah, openssl (for the hash links) and the
# packages ca-certificates and tzdata on the building machine.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
BINARY=${BINARY:-$repo/build/release/conservation}
IMAGE=${IMAGE:-localhost/conservation:latest}
NAME=${NAME:-conservation}
case "$NAME" in */* | "") echo "build.sh: NAME must be a file name, not $NAME" >&2; exit 1 ;; esac
# The uid and gid the service runs as; deploy/k8s and docs/operations.md name the same numbers.
APP_UID=10001
APP_GID=10001

fail() { echo "build.sh: $*" >&2; exit 1; }
for tool in buildah ldd openssl ldconfig; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/install-deps --deploy)"
done
[ -x "$BINARY" ] || fail "no executable at $BINARY (make build)"
[ -d /usr/share/ca-certificates/mozilla ] || fail "no /usr/share/ca-certificates (package ca-certificates)"
[ -f /usr/share/zoneinfo/Etc/UTC ] || fail "no /usr/share/zoneinfo (package tzdata)"

work=$(mktemp -d "${TMPDIR:-/tmp}/conservation-image.XXXXXX")
container=""
cleanup() {
  [ -z "$container" ] || buildah rm "$container" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
root=$work/root
mkdir -p "$root"

# Copies the file at absolute path $1 to the same path under $root. Every symbolic link met on
# the way, in a directory or the file itself, is made again as the same link and then followed,
# so /lib/x86_64-linux-gnu/libssl.so.3 brings the link /lib -> usr/lib and the file it leads
# to.
add_path() {
  rest=${1#/}
  prefix=""
  while [ -n "$rest" ]; do
    part=${rest%%/*}
    if [ "$part" = "$rest" ]; then rest=""; else rest=${rest#*/}; fi
    current="$prefix/$part"
    if [ -L "$current" ]; then
      target=$(readlink "$current")
      [ -e "$root$current" ] || [ -L "$root$current" ] || ln -s "$target" "$root$current"
      case "$target" in
        /*) next=$target ;;
        *) next="$prefix/$target" ;;
      esac
      [ -z "$rest" ] || next="$next/$rest"
      add_path "$next"
      return
    elif [ -d "$current" ]; then
      mkdir -p "$root$current"
    else
      cp -p "$current" "$root$current"
    fi
    prefix=$current
  done
}

# The executable, and what the dynamic loader resolves for it: every "=> /path" of ldd and the
# loader itself (the line without "=>"). linux-vdso has no file.
install -D -m 0755 "$BINARY" "$root/usr/local/bin/$NAME"
ldd "$BINARY" > "$work/ldd" || fail "ldd failed on $BINARY"
if grep -q 'not found' "$work/ldd"; then fail "unresolved libraries: $(grep 'not found' "$work/ldd")"; fi
awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' "$work/ldd" | sort -u > "$work/libs"
[ -s "$work/libs" ] || fail "ldd listed no libraries for $BINARY"
while read -r lib; do add_path "$lib"; done < "$work/libs"
# A cache of the loader's trusted directories, so it finds each library in one look-up.
mkdir -p "$root/etc"
ldconfig -r "$root"

# CA certificates: Debian's Mozilla set as enabled in /etc/ca-certificates.conf, and nothing the
# building machine added locally. The service's TLS context reads OpenSSL's default bundle and
# the hashed directory /etc/ssl/certs, with CONSERVATION_CA_BUNDLE's file on top, so the
# directory gets one file per certificate and their hash links too.
certs=$root/etc/ssl/certs
mkdir -p "$certs"
grep -v -e '^#' -e '^!' -e '^$' /etc/ca-certificates.conf | while read -r cert; do
  [ -f "/usr/share/ca-certificates/$cert" ] || continue
  name=$(basename "$cert" .crt)
  cp "/usr/share/ca-certificates/$cert" "$certs/$name.pem"
done
[ -n "$(ls "$certs")" ] || fail "no CA certificate enabled in /etc/ca-certificates.conf"
openssl rehash "$certs"
for pem in "$certs"/*.pem; do cat "$pem"; done > "$certs/ca-certificates.crt"
chmod 0644 "$certs"/*.pem "$certs/ca-certificates.crt"
# OpenSSL's own directory names (OPENSSLDIR /usr/lib/ssl), as on Debian.
mkdir -p "$root/usr/lib/ssl"
ln -s /etc/ssl/certs "$root/usr/lib/ssl/certs"
ln -s /etc/ssl/certs/ca-certificates.crt "$root/usr/lib/ssl/cert.pem"
if [ -f /etc/ssl/openssl.cnf ]; then
  cp /etc/ssl/openssl.cnf "$root/etc/ssl/openssl.cnf"
  ln -s /etc/ssl/openssl.cnf "$root/usr/lib/ssl/openssl.cnf"
fi

# Time zones: the service dates its standard-error lines in local time. UTC unless TZ names
# another zone (TZ=Europe/Oslo). The leap-second variants (right/) stay out: 1.9 MB unused.
mkdir -p "$root/usr/share"
cp -a /usr/share/zoneinfo "$root/usr/share/zoneinfo"
rm -rf "$root/usr/share/zoneinfo/right"
ln -s /usr/share/zoneinfo/Etc/UTC "$root/etc/localtime"

# The user, and name-service configuration for glibc (files and DNS are built into libc).
cat > "$root/etc/passwd" <<EOF
root:x:0:0:root:/root:/sbin/nologin
conservation:x:$APP_UID:$APP_GID:conservation:/nonexistent:/sbin/nologin
EOF
cat > "$root/etc/group" <<EOF
root:x:0:
conservation:x:$APP_GID:
EOF
cat > "$root/etc/nsswitch.conf" <<'EOF'
passwd: files
group: files
shadow: files
hosts: files dns
networks: files
protocols: files
services: files
EOF
chmod 0644 "$root/etc/passwd" "$root/etc/group" "$root/etc/nsswitch.conf"
# Mount points the runtime fills in (resolv.conf, hosts) and a /tmp for a writable volume.
mkdir -p "$root/tmp" "$root/proc" "$root/dev" "$root/sys"
chmod 1777 "$root/tmp"

version=$(sed -n 's/^project(conservation VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
revision=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)

description="Species reports from GBIF and REST Countries over HTTP"
[ "$NAME" = conservation ] || description="$NAME, built as the conservation image is"

container=$(buildah from scratch)
buildah copy --quiet "$container" "$root" / >/dev/null
buildah config \
  --entrypoint "[\"/usr/local/bin/$NAME\"]" \
  --cmd '' \
  --user "$APP_UID:$APP_GID" \
  --workingdir / \
  --port 8080/tcp \
  --stop-signal SIGTERM \
  --env PORT=8080 \
  --label "org.opencontainers.image.title=$NAME" \
  --label "org.opencontainers.image.version=${version:-unknown}" \
  --label "org.opencontainers.image.revision=$revision" \
  --label "org.opencontainers.image.description=$description" \
  "$container"
buildah commit --quiet --format oci --rm "$container" "$IMAGE" >/dev/null
container=""
echo "build.sh: built $IMAGE from $BINARY"
