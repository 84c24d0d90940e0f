#!/usr/bin/env bash
# The demonstration of the server host: runs mirelo on examples/demo-flows.xml in a fresh
# application data root, drops sample files made here (real PDF files written by
# Ghostscript, a text file, a CSV file and a half-uploaded file) into the input folder,
# prints each job's route as mirelo moves it, then the job log and the status.
# Usage: tools/mirelo-demo.sh MIRELO DEMO_FOLDER
set -euo pipefail

mirelo=$1
demo=$2
flows="$(cd "$(dirname "$0")/.." && pwd)/examples/demo-flows.xml"

rm -rf "$demo"
mkdir -p "$demo/samples"
cat > "$demo/settings.ini" <<INI
[ApplicationData]
ApplicationDataRoot=data
KeepLogMessagesForHours=168

[Processing]
ScanFolderEverySeconds=1
ProcessFileOnlyAfterSeconds=1
SavingLogMessages=Full

[ErrorHandling]
ProblemFilesFolderDef=Default
INI

# Two small one-page PDF files, made from PostScript.
for name in brochure flyer; do
    printf '%%!PS\n/Helvetica findfont 24 scalefont setfont\n72 720 moveto (%s) show\nshowpage\n' \
        "$name" > "$demo/samples/$name.ps"
    gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite -o "$demo/samples/$name.pdf" \
        "$demo/samples/$name.ps"
    rm "$demo/samples/$name.ps"
done
printf 'Please print 500 copies on 170 g paper.\n' > "$demo/samples/notes.txt"
printf 'item,copies\nbrochure,500\nflyer,2000\n' > "$demo/samples/order.csv"
printf 'only half of it arrived' > "$demo/samples/poster.pdf.part"

input="$demo/data/Flows/Print shop_1/Customer input"
mkdir -p "$input"
cp "$demo/samples/"* "$input/"

# Six orders for the second flow.
orders="$demo/data/Flows/Order intake_2/Orders in"
mkdir -p "$orders"
for n in 1 2 3 4 5 6; do
    printf 'order %s: 250 copies\n' "$n" > "$orders/order$n.txt"
done

echo "== mirelo runs the flows of $flows until every folder is quiet"
"$mirelo" --settings "$demo/settings.ini" --once "$flows"
echo
echo "== where the jobs are now"
(cd "$demo/data/Flows" && find "Print shop_1" "Order intake_2" -path '*/.jobs' -prune -o -type f -print | sort)
echo
echo "== the job log (mirelo log)"
"$mirelo" --settings "$demo/settings.ini" log
echo
echo "== mirelo status"
"$mirelo" --settings "$demo/settings.ini" status || true
