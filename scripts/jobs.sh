# Sourced by the build, test and lint scripts: how many compile, test and lint jobs run at once,
# JOBS from the environment (default: one per CPU), so a shared machine can be left room.
jobs=${JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]{0,3}$ ]]; then
  echo "JOBS must be a whole number from 1 to 9999" >&2
  exit 2
fi
