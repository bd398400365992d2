#!/bin/bash
# Fills DIR with the mock's fixtures and a country for each of 200 codes (AA to HR) and a species
# with its name for each of 2,000 keys (1000 to 2999): the reports of bench_lookups_load's Zipf
# mix, each answered 200.
#   bench/reports/zipf_fixtures.sh DIR
set -eu
dir=$1
mkdir -p "$dir"
cp tests/support/fixtures/*.json "$dir/"
for a in A B C D E F G H; do
  for b in A B C D E F G H I J K L M N O P Q R S T U V W X Y Z; do
    printf '{"flag":"https://flagcdn.com/%s.svg","name":"Country %s","alpha2Code":"%s"}\n' \
      "$a$b" "$a$b" "$a$b" > "$dir/country_$a$b.json"
  done
done
for ((k = 1000; k < 3000; k++)); do
  printf '{"key":%d,"kingdom":"Animalia","phylum":"Chordata","order":"Passeriformes","family":"Passeridae","genus":"Passer","scientificName":"Passer %d (Linnaeus, 1758)","canonicalName":"Passer %d"}\n' \
    "$k" "$k" "$k" > "$dir/species_$k.json"
  printf '{"scientificName":"Passer %d (Linnaeus, 1758)","bracketYear":"1758"}\n' "$k" > "$dir/name_$k.json"
done
