#!/bin/sh
# A stand-in for the application's setup program, signed into test catalogs as the "app"
# artifact of one version. The test fills in the @...@ values per version and scenario:
# it checks its three arguments, logs them, then installs the stand-in client (reporting
# @VERSION@) and the test helper into XDG_DATA_HOME/Programs/Vantro.
[ "$#" -eq 3 ] && [ "$1" = /CURRENTUSER ] && [ "$2" = /NORESTART ] && [ "$3" = /SILENT ] || exit 3
printf '%s\n' "$*" >> "@LOG@"
[ -f "@RECORD@" ] && cat "@RECORD@" > "@RECORD_COPY@"
case "@SCENARIO@" in
  fail) exit 1 ;;
  crash) kill -SEGV $$ ;;
esac
dest="$XDG_DATA_HOME/Programs/Vantro"
mkdir -p "$dest" || exit 4
cp "@CLIENT@" "$dest/Vantro.exe.new" && mv -f "$dest/Vantro.exe.new" "$dest/Vantro.exe" || exit 4
cp "@HELPER@" "$dest/vantro-update-helper.exe.new" && mv -f "$dest/vantro-update-helper.exe.new" "$dest/vantro-update-helper.exe" || exit 4
printf 'VERSION=%s\nMODE=%s\nMARKER=%s\nSTAY_MS=%s\nPROBE_LOCK=%s\nPROBE_OUT=%s\n' \
  "@VERSION@" "@MODE@" "@MARKER@" "@STAY_MS@" "@PROBE_LOCK@" "@PROBE_OUT@" > "$dest/Vantro.exe.script"
[ "@SCENARIO@" = noexec ] && chmod a-x "$dest/Vantro.exe"
exit 0
