#!/usr/bin/env bash
# Builds and runs recorder_bench: the recorder over ALSA on a JACK dummy server (a source it can
# poll) and on a paced FIFO source, against arecord and a minimal poll-and-read loop on the same
# sources. Arguments go to the program: --seconds N (default 20), --rounds R (2), --stops K (20).
. "$(dirname "$0")/lib.sh"
kel_need_build_packages
kel_need_packages alsa-utils jackd2 libasound2-plugins

dir=$KEL_ROOT/build/bench
cmake -S "$KEL_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$KEL_JOBS" --target recorder_bench >/dev/null
"$dir/bench/recorder_bench" "$@"
