#!/usr/bin/env bash
# The demonstration of the server host: runs mirelo on examples/demo-flows.xml in a fresh
# application data root, drops sample files made here (real PDF files written by
# Ghostscript, a text file, a CSV file and a half-uploaded file) into the input folder,
# orders into the second flow, PDF files to preflight into the third and job folders with
# JDF tickets into the fourth, prints each
# job's route as mirelo moves it, then where the jobs ended, a preflight report, the job
# log and the status.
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

# PDF files for the preflight flow, made here by Ghostscript: a press-ready one (fonts
# embedded, CMYK, a TrimBox, a PDF/X output intent with Ghostscript's CMYK profile), the
# same without a TrimBox (a warning), a flyer in RGB with a font that is not embedded
# (errors), and a PDF cut short (damaged).
icc=$(ls /usr/share/ghostscript/*/iccprofiles/default_cmyk.icc | head -n 1)
press() { # name text trimbox-or-empty
    {
        printf '%%!PS\n[/_objdef {icc} /type /stream /OBJ pdfmark\n[{icc} << /N 4 >> /PUT pdfmark\n'
        printf '[{icc} (%s) (r) file /PUT pdfmark\n[/_objdef {intent} /type /dict /OBJ pdfmark\n' "$icc"
        printf '[{intent} << /Type /OutputIntent /S /GTS_PDFX /OutputConditionIdentifier (CGATS TR 001) /DestOutputProfile {icc} >> /PUT pdfmark\n'
        printf '[{Catalog} << /OutputIntents [ {intent} ] >> /PUT pdfmark\n%s\n' "$3"
        printf '/NimbusSans-Regular findfont 28 scalefont setfont\n0 0 0 1 setcmykcolor 72 720 moveto (%s) show\n' "$2"
        printf '1 0 0 0 setcmykcolor 72 600 moveto 500 600 lineto 8 setlinewidth stroke\nshowpage\n'
    } > "$demo/samples/$1.ps"
    gs -q -dBATCH -dNOPAUSE -dSAFER "--permit-file-read=$icc" -sDEVICE=pdfwrite \
        -dCompatibilityLevel=1.4 -o "$demo/samples/$1.pdf" "$demo/samples/$1.ps"
    rm "$demo/samples/$1.ps"
}
press catalogue "Catalogue, press ready" "[/TrimBox [18 18 577 824] /PAGE pdfmark"
press leaflet "Leaflet without a trim size" ""
printf '%%!PS\n/Helvetica findfont 28 scalefont setfont\n1 0 0 setrgbcolor 72 720 moveto (Flyer in RGB) show\nshowpage\n' \
    > "$demo/samples/webflyer.ps"
gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite -sColorConversionStrategy=LeaveColorUnchanged \
    -o "$demo/samples/webflyer.pdf" "$demo/samples/webflyer.ps"
rm "$demo/samples/webflyer.ps"
head -c 600 "$demo/samples/catalogue.pdf" > "$demo/samples/damaged.pdf"
preflight="$demo/data/Flows/Preflight_3/PDFs to check"
mkdir -p "$preflight"
mv "$demo/samples/catalogue.pdf" "$demo/samples/leaflet.pdf" "$demo/samples/webflyer.pdf" \
    "$demo/samples/damaged.pdf" "$preflight/"

# Six orders for the second flow.
orders="$demo/data/Flows/Order intake_2/Orders in"
mkdir -p "$orders"
for n in 1 2 3 4 5 6; do
    printf 'order %s: 250 copies\n' "$n" > "$orders/order$n.txt"
done

# Two job folders for the fourth flow, each with a PDF and its JDF job ticket: the rush
# job's ticket asks for priority 90, the other's for 20.
tickets="$demo/data/Flows/Job tickets_4/Job folders in"
mkdir -p "$tickets"
for job in "Catalogue 2027:90" "Price list:20"; do
    name=${job%%:*}
    priority=${job##*:}
    mkdir -p "$demo/samples/$name/ticket"
    cp "$demo/samples/brochure.pdf" "$demo/samples/$name/content.pdf"
    cat > "$demo/samples/$name/ticket/job.jdf" <<JDF
<?xml version="1.0" encoding="UTF-8"?>
<JDF xmlns="http://www.CIP4.org/JDFSchema_1_1" ID="n1" JobID="$name" Type="Product" Status="Waiting" Version="1.3">
  <NodeInfo JobPriority="$priority"/>
</JDF>
JDF
    # Moved in whole, so the folder is never seen half made.
    mv "$demo/samples/$name" "$tickets/"
done

echo "== mirelo runs the flows of $flows until every folder is quiet"
"$mirelo" --settings "$demo/settings.ini" --once "$flows"
echo
echo "== where the jobs are now"
(cd "$demo/data/Flows" && find "Print shop_1" "Order intake_2" "Preflight_3" "Job tickets_4" -path '*/.jobs' -prune -o -type f -print | sort)
echo
echo "== the preflight report of the flyer"
cat "$demo/data/Flows/Preflight_3/Reports/"*webflyer_report.txt
echo
echo "== the job log (mirelo log)"
"$mirelo" --settings "$demo/settings.ini" log
echo
echo "== mirelo status"
"$mirelo" --settings "$demo/settings.ini" status || true
