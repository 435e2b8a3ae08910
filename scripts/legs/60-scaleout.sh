#!/usr/bin/env bash
# kel-speech-service on several nodes, on this one machine: a PostgreSQL server made for the run
# (initdb in a temporary folder, an unprivileged user, a private socket), two front ends and three
# workers as processes of their own. An upload through one front end is read through the other; a
# worker killed with SIGKILL in the middle of a job leaves it to another; the database stops and
# comes back and no accepted job is lost. The service's API suite runs against both stores in
# the service's own suite (leg 10).
. "$(dirname "$0")/../lib.sh"
kel_need_build_packages
kel_need_service_packages
kel_need_postgres_server
kel_need_packages espeak-ng sox

kel_native_build
ctest --test-dir "$KEL_NATIVE_BUILD" -L scaleout --output-on-failure -j "$KEL_JOBS" --timeout 300
# Nothing this leg started may outlive it.
kel_no_processes_left
