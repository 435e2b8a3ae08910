#!/usr/bin/env bash
# Builds and runs recorder_bench: the recorder over ALSA from a paced FIFO source, against
# arecord on the same source. Arguments go to the program: --seconds N (default 60), --stops K.
. "$(dirname "$0")/lib.sh"
kel_need_build_packages
kel_need_packages alsa-utils

dir=$KEL_ROOT/build/bench
cmake -S "$KEL_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$KEL_JOBS" --target recorder_bench >/dev/null
"$dir/bench/recorder_bench" "$@"
