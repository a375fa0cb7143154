#!/bin/sh
# Starts Debian's Chromium for playwright-core with every --disable-features
# list joined into one: Chromium keeps only the last one it is given, and
# Playwright passes its own before ours.
features=""
for arg do
  shift
  case $arg in
    --disable-features=*) features="$features${features:+,}${arg#--disable-features=}" ;;
    *) set -- "$@" "$arg" ;;
  esac
done
exec /usr/bin/chromium "$@" ${features:+"--disable-features=$features"}
