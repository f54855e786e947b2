#!/usr/bin/env bash
# Measures `segsift batch` on two directory trees beside raw reading (cat) of
# the same files in the same run: seconds, MB/s and peak resident memory.
#
#   bench/batch_bench.sh SEGSIFT [DIR_A DIR_B]
#
# batch pairs the files directly in two directories, so trees with
# subdirectories (such as those of bench/compare_bench.sh) are first
# flattened into directories of links named after each file's relative path.
#
# Without DIR_A and DIR_B it generates two trees in a temporary directory:
# BENCH_FILES files of BENCH_MSGS messages each (every tenth file in B with a
# changed field in every message, every fiftieth with one message more) and
# one large pair of BENCH_BIG_MB megabytes per side, so that the trees are
# much larger than their largest pair.
#
# The target: peak memory, less that of a run on the same file names over
# empty files (what listing and pairing the names costs), stays below
# BENCH_RSS_FACTOR times the largest file pair, because a pair is released
# before the next one is loaded.
set -euo pipefail

if [ $# -ne 1 ] && [ $# -ne 3 ]; then
  echo "usage: $0 SEGSIFT [DIR_A DIR_B]" >&2
  exit 2
fi
bin=$(realpath "$1")
files=${BENCH_FILES:-200}
msgs=${BENCH_MSGS:-2000}
big_mb=${BENCH_BIG_MB:-64}
factor=${BENCH_RSS_FACTOR:-3}

if [ ! -x /usr/bin/time ]; then
  echo "$0: needs GNU time at /usr/bin/time (Debian package time)" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ $# -eq 3 ]; then
  dir_a=$(realpath "$2")
  dir_b=$(realpath "$3")
else
  dir_a=$work/a
  dir_b=$work/b
  echo "generating $files files of $msgs messages and a ${big_mb} MB pair ..."
  python3 - "$dir_a" "$dir_b" "$files" "$msgs" "$big_mb" <<'EOF'
import os, sys

dir_a, dir_b, files, msgs, big_mb = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
os.makedirs(dir_a, exist_ok=True)
os.makedirs(dir_b, exist_ok=True)

def message(n, changed):
    name = "ROE^JANE" if changed else "DOE^JOHN"
    return ("MSH|^~\\&|LAB|WARD|HIS|WARD|20240101%06d||ORU^R01|%d|P|2.5\r"
            "PID|1||%d^^^H~%d^^^X||%s||19700101|M|||1 MAIN ST^^TOWN^^12345\r"
            "PV1|1|I|W1^12^A||||1234^SMITH^ANN\r"
            "OBR|1|%d|%d|GLU^Glucose|||20240101120000\r"
            "OBX|1|NM|GLU^Glucose||5.%d|mmol/L|3.5-5.5|N|||F\r"
            "OBX|2|NM|NA^Sodium||14%d|mmol/L|135-145|N|||F\r"
            "OBX|3|ST|NOTE^Note||sample text for message %d||||||F\r"
            % (n % 1000000, n, n, n + 7, name, n, n, n % 10, n % 10, n))

def write(path, count, start, changed):
    with open(path, "w", newline="") as f:
        f.write("".join(message(start + i, changed) for i in range(count)))

for i in range(files):
    name = "f%05d.hl7" % i
    write(os.path.join(dir_a, name), msgs, i * msgs, False)
    extra = 1 if i % 50 == 49 else 0
    write(os.path.join(dir_b, name), msgs + extra, i * msgs, i % 10 == 9)

size = len(message(1, False))
count = big_mb * 1024 * 1024 // size
write(os.path.join(dir_a, "zz-big.hl7"), count, 0, False)
write(os.path.join(dir_b, "zz-big.hl7"), count, 0, True)
EOF
fi

# Links every file under tree $1 into the flat directory $2, named after its
# path relative to the tree with "/" written as "%"; hidden files are left out
# as batch and compare leave them out.
flatten() {
  mkdir -p "$2"
  (cd "$1" && find . -type f ! -name '.*' -printf '%P\n') | while IFS= read -r rel; do
    ln -s "$1/$rel" "$2/${rel//\//%}"
  done
}

if [ -n "$(find "$dir_a" "$dir_b" -mindepth 1 -type d -print -quit)" ]; then
  echo "flattening the trees into directories of links ..."
  flatten "$dir_a" "$work/flat-a"
  flatten "$dir_b" "$work/flat-b"
  dir_a=$work/flat-a
  dir_b=$work/flat-b
fi

# Sizes of the files the links or names stand for, as "name size" lines.
sizes() { find -L "$1" -maxdepth 1 -type f -printf '%f %s\n'; }
bytes_a=$(sizes "$dir_a" | awk '{s+=$2} END {print s+0}')
bytes_b=$(sizes "$dir_b" | awk '{s+=$2} END {print s+0}')
total=$((bytes_a + bytes_b))
# The largest pair: the largest sum of the sizes of two files of one name.
largest=$( (sizes "$dir_a"; sizes "$dir_b") |
  awk '{s[$1]+=$2} END {m=0; for (k in s) if (s[k]>m) m=s[k]; print m}')

# Runs a command with its output thrown away; sets secs and rss_kb.
measure() {
  local rc=0
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>&1 || rc=$?
  # 1 only says that differences were found; anything above is a failed run.
  if [ "$rc" -gt 1 ]; then
    echo "failed with status $rc: $*" >&2
    exit 1
  fi
  # A failing command puts a note line before the figures.
  read -r secs rss_kb < <(tail -n 1 "$work/time")
}

report() {
  awk -v name="$1" -v s="$2" -v kb="$3" -v b="$total" 'BEGIN {
    mbs = (s > 0) ? b / 1e6 / s : 0
    printf "%-14s %8.2f s %10.1f MB/s %10.1f MB peak RSS\n", name, s, mbs, kb / 1024
  }'
}

# Warm the page cache so both runs read from memory.
find -L "$dir_a" "$dir_b" -maxdepth 1 -type f -exec cat {} + >/dev/null

echo "trees: A $bytes_a bytes, B $bytes_b bytes; largest pair $largest bytes"
measure find -L "$dir_a" "$dir_b" -maxdepth 1 -type f -exec cat {} +
report "cat" "$secs" "$rss_kb"
# The baseline: the same file names with empty files behind them, so that
# listing and pairing the names is in it and only the messages are not.
mkdir "$work/names-a" "$work/names-b"
(cd "$dir_a" && find . -maxdepth 1 ! -type d ! -name '.*' -printf '%P\0') |
  (cd "$work/names-a" && xargs -0 -r touch --)
(cd "$dir_b" && find . -maxdepth 1 ! -type d ! -name '.*' -printf '%P\0') |
  (cd "$work/names-b" && xargs -0 -r touch --)
measure "$bin" batch "$work/names-a" "$work/names-b"
base_kb=$rss_kb
measure "$bin" batch "$dir_a" "$dir_b"
batch_secs=$secs
batch_kb=$rss_kb
report "segsift batch" "$batch_secs" "$batch_kb"
"$bin" batch "$dir_a" "$dir_b" | grep '^BATCH' || true

awk -v kb="$batch_kb" -v base="$base_kb" -v pair="$largest" -v f="$factor" 'BEGIN {
  if (kb <= 0 || pair <= 0) { print "no figures measured"; exit 1 }
  grow = (kb - base) * 1024
  printf "peak RSS %.1f MB, %.1f MB with the same names over empty files; growth / largest pair: %.2f (target: below %d)\n", kb / 1024, base / 1024, grow / pair, f
  if (grow >= f * pair) { print "TARGET MISSED"; exit 1 }
  print "target met"
}'
