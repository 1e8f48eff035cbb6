#!/usr/bin/env bash
# Runs the built programs: consoledemo (64-bit) in this terminal, then
# argreport (32-bit) on $DISPLAY with this script's arguments. `make programs`
# builds them.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

consoledemo=build/programs-x64/programs/consoledemo/consoledemo
argreport=build/programs-i386/programs/argreport/argreport
# shellcheck source=scripts/i386_emulator.sh
source scripts/i386_emulator.sh
emulator=$(krt_i386_emulator)

if [ -x "$consoledemo" ]; then
  if [ -t 0 ] && [ -t 1 ]; then
    # A clear screen, so the prompt does not stand among the build's output.
    printf '\033[H\033[2J'
    "$consoledemo"
    status=$?
    # The demo leaves its last colours (white on white) in force.
    printf '\033[0m\n'
    echo "consoledemo exited with status $status"
  else
    echo "consoledemo needs a terminal: run $consoledemo from one."
  fi
fi

if [ -x "$argreport" ]; then
  if [ -n "${DISPLAY:-}" ]; then
    $emulator "$argreport" "$@"
    echo "argreport exited with status $?"
  else
    echo "No display: to see argreport's dialog on a virtual X server, run"
    echo "  Xvfb :99 -noreset & DISPLAY=:99 ${emulator:+$emulator }$argreport one two"
    echo "and, for a picture of it, with x11-apps and imagemagick installed:"
    echo "  xwd -root -display :99 | convert xwd:- argreport.png"
  fi
fi

if [ ! -x "$consoledemo" ] && [ ! -x "$argreport" ]; then
  echo "The programs are not built yet: run make programs, or scripts/run.sh."
  exit 1
fi
