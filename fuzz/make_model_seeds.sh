#!/usr/bin/env bash
# Writes the seeds of fuzz_models (fuzz/seeds/models/) from zqsim's documents:
# one zqsim device per model (some in several versions), each document it
# serves prefixed with the four bytes that pick the model, the path, the
# content type and the versions (see fuzz/fuzz_models.cpp), and a few
# two-document seeds (settings then status, or one document then the next).
#   fuzz/make_model_seeds.sh build/default/tools/zqsim/zqsim
# The devices listen on loopback addresses 127.91.7.x, port 18080.
set -euo pipefail
zqsim=${1:?usage: fuzz/make_model_seeds.sh ZQSIM}
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/fuzz/seeds/models
mkdir -p "$out"
port=18080

# model index (DEVICE_MODELS order), hardware index, software index, zqsim keys, path indices.
# Indices follow kPaths, kHardware and kSoftware in fuzz_models.cpp.
devices=(
  "12 0 1 hw=2.0,sw=6.12a,negation=1 0 1 2 3"
  "11 0 0 hw=2.0,sw=3.18 0 1 2 4"
  "9 1 0 hw=2.5,sw=3.18,negation=1 0 1 2"
  "10 1 2 hw=2.5,sw=6.15 0 1 2"
  "8 2 3 hw=3.0,sw=1.20,negation=1,inpdnn=5 6 7 8 9 11 5"
  "5 3 7 hw=3.5,sw=1.40,inpdnn=2 8 9 10 11 5"
  "5 3 6 hw=3.5,sw=1.32 8 9"
  "5 3 4 hw=3.5,sw=1.22b 8 10"
  "4 4 10 hw=3.9,sw=1.60 8 9"
  "6 3 11 hw=3.5,sw=1.60ps 8 9"
  "7 3 12 hw=3.5,sw=1.50dcdc,negation=1 8 9"
  "3 5 13 hw=4.0,sw=1.2,negation=1 14 16 17 21"
  "2 6 14 hw=1.0,sw=1.2ovPDU 16 18"
  "1 5 15 hw=4.0,sw=1.2mini 15 19"
  "0 6 16 hw=1.0,sw=1.0EM 16 20"
)
paths=(
  "/st0.xml" "/board.xml" "/st2.xml" "/outs.cgi?out0=1" "/ind.cgi?ds=0" "/xml/stat.xml" "/json/outputs.json"
  "/json/inputs.json" "/json/all.json" "/json/pwmpid.json" "/json/events_per.json" "/json/dsi2c.json"
  "/stm.cgi?dswrite=0" "/inpa.cgi?sensor=15" "/api/v1/read/set/?generalConfig"
  "/api/v1/read/set/?generalConfig&networkConfig"
  "/api/v1/read/set/?generalConfig&outConfig&powerConfig&networkConfig"
  "/api/v1/read/status/?boardValues&statusValues&timeValues&outValues&pwmValues&iAValues&dsValues&i2cValues&otherSensorsValues&diffValues&iDValues&powerValues&mrValues&varValues"
  "/api/v1/read/status/?boardValues&statusValues&timeValues&outValues&dsValues&i2cValues&diffValues&iDValues&powerValues&varValues"
  "/api/v1/read/status/?boardValues&statusValues&timeValues&dsValues&i2cValues&otherSensorsValues&diffValues&mrValues&varValues"
  "/api/v1/read/status/?boardValues&statusValues&timeValues&outValues&dsValues&i2cValues&otherSensorsValues&diffValues&powerValues&mrValues&varValues&meterValues"
  "/api/v1/read/status/?dsValues" "/api/v1/save/?out1=1"
)

args=()
n=0
for d in "${devices[@]}"; do
  read -r _ _ _ keys _ <<<"$d"
  n=$((n + 1))
  args+=(--device "ip=127.91.7.$n,$keys,http=$port,tftp=0")
done
"$zqsim" --port 0 "${args[@]}" >/dev/null 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  curl -s --noproxy '*' -o /dev/null "http://127.91.7.1:$port/st2.xml" && break
  sleep 0.1
done

work=$(mktemp -d)
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null || true; rm -rf "$work"' EXIT
byte() { printf "\\x$(printf %02x "$1")"; }
# fetch IP PATH: the body into $work/body, the type's number (json 0, xml 1, html 2) on stdout.
fetch() {
  local type
  type=$(curl -s --noproxy '*' -m 3 -o "$work/body" -w '%{content_type}' "http://$1:$port$2")
  case "$type" in
    application/json*) echo 0 ;;
    text/xml*) echo 1 ;;
    text/html*) echo 2 ;;
    *) echo none ;;
  esac
}

n=0
for d in "${devices[@]}"; do
  read -r model hw sw keys rest <<<"$d"
  n=$((n + 1))
  ip=127.91.7.$n
  for p in $rest; do
    type=$(fetch "$ip" "${paths[$p]}")
    [ "$type" = none ] && continue
    name=$out/m${model}_h${hw}_s${sw}_p${p}
    { byte "$model"; byte "$p"; byte "$type"; byte $((hw | sw << 3)); cat "$work/body"; } >"$name"
  done
  # Two documents in a row, the second with the next path; mapped keys removed.
  set -- $rest
  first=$1
  second=$((first + 1))
  if [ "$model" = 3 ]; then first=16 second=17; fi
  t1=$(fetch "$ip" "${paths[$first]}"); cp "$work/body" "$work/first"
  t2=$(fetch "$ip" "${paths[$second]}")
  if [ "$t1" != none ] && [ "$t1" = "$t2" ]; then
    { byte "$model"; byte "$first"; byte $((t1 | 8 | 16)); byte $((hw | sw << 3)); cat "$work/first"
      printf '\0'; cat "$work/body"; } >"$out/m${model}_h${hw}_s${sw}_p${first}_two"
  fi
done
ls "$out" | wc -l
