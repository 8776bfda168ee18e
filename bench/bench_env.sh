# Sourced by the whole-process benchmarks, from the repository root, with
# `corpus` set: builds the corpus if it is missing, builds the release
# programs named in `programs` (unless SKIP_BUILD), and gives the runs an
# offline home of their own under `$work` (removed at exit) plus `timed`.
if [ ! -f "$corpus/.corpus-stamp" ]; then
  ../shared/bench/make-corpus.sh "$corpus"
fi
[ -n "${SKIP_BUILD:-}" ] || scripts/build release "${programs[@]}" >/dev/null
cli="$PWD/build/release/tarnwick-cli"
# PDF and packaged files are read by the reader helper beside the program;
# without it every one of them would fail fast and the figures would lie.
if [ ! -x "$PWD/build/release/tarnwick-reader" ]; then
  echo "bench: build/release/tarnwick-reader is missing (scripts/build release tarnwick-reader)" >&2
  exit 1
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" DBUS_SESSION_BUS_ADDRESS="disabled:"
mkdir -p "$HOME/.config/tarnwick-documents"
echo '{"dense_enabled": false, "answer_backend": "off"}' >"$HOME/.config/tarnwick-documents/settings.json"

timed() {  # runs a command; prints "seconds peak_kib"
  /usr/bin/time -o "$work/time" -f '%e %M' "$@" >/dev/null 2>&1 || true
  tail -1 "$work/time"
}
