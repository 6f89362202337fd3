#!/bin/sh
# lumipatch log add end to end: records added, and logs whose reading is in doubt left as
# they are with the reason on stderr and exit status 1.
# usage: cli_log.sh PATH-TO-LUMIPATCH
set -u
. "$(dirname "$0")/cli_lib.sh"

# A log with a UTF-8 byte-order mark: taken, rewritten without the mark, path kept.
printf '\357\273\277<?xml version="1.0" encoding="utf-8"?>\r\n<setup><directory path="C:\\Games\\Lumiere"><file path="a.dat"/></directory></setup>\r\n' >"$work/bom.log"
expect 0 "$tool" log add "$work/bom.log" 'C:\Games\Lumiere\' b.dat
printf '<?xml version="1.0" encoding="utf-8"?>\r\n<setup>\r\n\t<directory path="C:\\Games\\Lumiere">\r\n\t\t<file path="a.dat"/>\r\n\t\t<file path="b.dat"/>\r\n\t</directory>\r\n</setup>\r\n' >"$work/want"
cmp -s "$work/bom.log" "$work/want" || fail "byte-order mark log: $(od -c "$work/bom.log" | head -5)"

# Logs that would be rewritten with another meaning stay byte for byte as they were.
printf '<setup><directory path="C:\\Games\\Lumiere"/></setup>' >"$work/nodecl.log"
printf '<?xml version="1.0" encoding="utf-8"?><setup><directory path="C:\\Games\\Lumiere"><file path="a.d' >"$work/cut.log"
printf '<setup><directory path="C:\\\203Q\201[\203\200"/></setup>' >"$work/sjis.log"
for name in nodecl cut sjis; do
    cp "$work/$name.log" "$work/$name.before"
    expect 1 "$tool" log add "$work/$name.log" 'C:\Games\Lumiere' b.dat
    cmp -s "$work/$name.log" "$work/$name.before" || fail "$name: log changed"
    grep -q 'left untouched' "$work/err" || fail "$name: no reason given: $(cat "$work/err")"
done

finish cli_log
