#!/usr/bin/env bash
# Applies the patches that a series file lists, in its order, to a source
# tree with patch -p1 and no fuzz:
#
#     scripts/apply-series.sh PATCH_DIR SOURCE_DIR
#
# PATCH_DIR/series names one patch file of PATCH_DIR per line; blank lines
# and "#" comments are skipped. SOURCE_DIR must be a clean copy of the
# source: a patch that does not apply whole (already applied, or written for
# another version) fails the run.
set -euo pipefail
say() { printf 'apply-series.sh: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
(($# == 2)) || die "usage: scripts/apply-series.sh PATCH_DIR SOURCE_DIR"
patches=$1 dest=$2
[[ -f $patches/series ]] || die "$patches/series is missing"
while read -r name _; do
  case "$name" in ''|'#'*) continue ;; esac
  [[ -f $patches/$name ]] || die "$patches/series names $name, which is missing"
  patch -d "$dest" -p1 -s -N -F0 --no-backup-if-mismatch -r - < "$patches/$name" >&2 \
    || die "$name does not apply to $dest"
done < "$patches/series"
