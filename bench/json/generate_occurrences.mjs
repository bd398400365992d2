// Writes a GBIF occurrence-search answer of the shape the service reads: paging members, count,
// then `results` entries that each carry some eighty members (nested extensions, gadm, media,
// identifiers, URLs, non-ASCII names, escaped quotes). Deterministic for a given entry count.
//
//   node bench/json/generate_occurrences.mjs [--results N] [--out FILE]
//
// 300 entries come to about 1 MB, like a real answer at limit=300.
import { writeFileSync } from 'node:fs';

const args = process.argv.slice(2);
let results = 300;
let out = null;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--results') results = Number(args[++i]);
  else if (args[i] === '--out') out = args[++i];
  else throw new Error(`unknown argument ${args[i]}`);
}

// A small linear congruential generator: the same bytes on every run.
// Its low bits repeat quickly, so only the high sixteen are used.
let seed = 20240719;
const next = () => (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) >>> 16;
const pick = (list) => list[next() % list.length];
const hex = (n) => Array.from({ length: n }, () => (next() % 16).toString(16)).join('');
const uuid = () => `${hex(8)}-${hex(4)}-4${hex(3)}-8${hex(3)}-${hex(12)}`;
const two = (n) => String(n).padStart(2, '0');

const taxa = [
  { species: 'Amanita muscaria', key: 8168319, genus: 'Amanita', family: 'Amanitaceae', order: 'Agaricales', cls: 'Agaricomycetes', phylum: 'Basidiomycota', kingdom: 'Fungi', author: '(L.) Lam.', vernacular: 'Rød fluesvamp' },
  { species: 'Passer domesticus', key: 5231190, genus: 'Passer', family: 'Passeridae', order: 'Passeriformes', cls: 'Aves', phylum: 'Chordata', kingdom: 'Animalia', author: '(Linnaeus, 1758)', vernacular: 'Gråspurv' },
  { species: 'Quercus robur', key: 2878688, genus: 'Quercus', family: 'Fagaceae', order: 'Fagales', cls: 'Magnoliopsida', phylum: 'Tracheophyta', kingdom: 'Plantae', author: 'L.', vernacular: 'Stilk-eg' },
  { species: 'Erithacus rubecula', key: 2492462, genus: 'Erithacus', family: 'Muscicapidae', order: 'Passeriformes', cls: 'Aves', phylum: 'Chordata', kingdom: 'Animalia', author: '(Linnaeus, 1758)', vernacular: 'Rødhals' },
  { species: 'Vulpes vulpes', key: 5219243, genus: 'Vulpes', family: 'Canidae', order: 'Carnivora', cls: 'Mammalia', phylum: 'Chordata', kingdom: 'Animalia', author: '(Linnaeus, 1758)', vernacular: 'Ræv' },
  { species: 'Boletus edulis', key: 5249522, genus: 'Boletus', family: 'Boletaceae', order: 'Boletales', cls: 'Agaricomycetes', phylum: 'Basidiomycota', kingdom: 'Fungi', author: 'Bull.', vernacular: 'Spiselig rørhat' },
  { species: 'Bombus terrestris', key: 1340503, genus: 'Bombus', family: 'Apidae', order: 'Hymenoptera', cls: 'Insecta', phylum: 'Arthropoda', kingdom: 'Animalia', author: '(Linnaeus, 1758)', vernacular: 'Mørk jordhumle' },
  { species: 'Œnanthe aquatica', key: 3034835, genus: 'Oenanthe', family: 'Apiaceae', order: 'Apiales', cls: 'Magnoliopsida', phylum: 'Tracheophyta', kingdom: 'Plantae', author: '(L.) Poir.', vernacular: 'Billebo-klaseskærm' },
];
const regions = [
  ['DNK.2_1', 'Midtjylland', 'DNK.2.18_1', 'Syddjurs'],
  ['DNK.3_1', 'Nordjylland', 'DNK.3.9_1', 'Rebild'],
  ['DNK.1_1', 'Hovedstaden', 'DNK.1.6_1', 'Frederiksberg'],
  ['DNK.5_1', 'Syddanmark', 'DNK.5.21_1', 'Tønder'],
];
const people = ['Karina Nielsen', 'Søren Ærø Jørgensen', 'Sofie', 'Jens Å. Holm', 'Line "Lille" Berg'];
const issues = ['COORDINATE_ROUNDED', 'CONTINENT_DERIVED_FROM_COORDINATES', 'TAXON_MATCH_TAXON_ID_IGNORED', 'RECORDED_DATE_INVALID'];
const license = 'http://creativecommons.org/licenses/by/4.0/';
const dataset = uuid();
const org = uuid();
const installation = uuid();

function entry(i) {
  const t = pick(taxa);
  const id = uuid();
  const region = pick(regions);
  const month = 1 + (next() % 12);
  const day = 1 + (next() % 28);
  const date = `2024-${two(month)}-${two(day)}`;
  const stamp = `2024-10-02T${two(next() % 24)}:${two(next() % 60)}:${two(next() % 60)}.${String(next() % 1000).padStart(3, '0')}+00:00`;
  const images = Array.from({ length: 1 + (next() % 4) }, () => `https://arter.dk/media/${uuid()}.jpg`);
  const who = pick(people);
  const e = {
    key: 4900000000 + i * 7919,
    datasetKey: dataset,
    publishingOrgKey: org,
    installationKey: installation,
    hostingOrganizationKey: org,
    publishingCountry: 'DK',
    protocol: 'DWC_ARCHIVE',
    lastCrawled: stamp,
    lastParsed: stamp,
    crawlId: 234,
    extensions: {
      'http://rs.gbif.org/terms/1.0/Multimedia': images.map((url) => ({
        'http://purl.org/dc/terms/type': 'Image',
        'http://purl.org/dc/terms/identifier': url,
        'http://purl.org/dc/terms/license': 'https://creativecommons.org/licenses/by/4.0/',
      })),
    },
    basisOfRecord: 'HUMAN_OBSERVATION',
    occurrenceStatus: 'PRESENT',
    taxonKey: t.key + 1,
    kingdomKey: 5,
    phylumKey: 34,
    classKey: 186,
    orderKey: 1499,
    familyKey: 4171,
    genusKey: 6005964,
    speciesKey: t.key,
    acceptedTaxonKey: t.key,
    scientificName: `${t.species} ${t.author}`,
    acceptedScientificName: `${t.species} ${t.author}`,
    kingdom: t.kingdom,
    phylum: t.phylum,
    order: t.order,
    family: t.family,
    genus: t.genus,
    species: t.species,
    genericName: t.genus,
    specificEpithet: t.species.split(' ')[1],
    taxonRank: 'SPECIES',
    taxonomicStatus: next() % 3 ? 'ACCEPTED' : 'SYNONYM',
    iucnRedListCategory: 'LC',
    decimalLatitude: 54.5 + ((next() * 65536 + next()) % 3000000) / 1000000,
    decimalLongitude: 8.1 + ((next() * 65536 + next()) % 4500000) / 1000000,
    coordinateUncertaintyInMeters: (next() % 5000) / 10,
    continent: 'EUROPE',
    gadm: {
      level0: { gid: 'DNK', name: 'Denmark' },
      level1: { gid: region[0], name: region[1] },
      level2: { gid: region[2], name: region[3] },
    },
    year: 2024,
    month,
    day,
    eventDate: date,
    startDayOfYear: month * 30 + day - 30,
    endDayOfYear: month * 30 + day - 30,
    issues: issues.slice(0, 1 + (next() % issues.length)),
    modified: stamp,
    lastInterpreted: stamp,
    license: `${license}legalcode`,
    isSequenced: false,
    identifiers: [{ identifier: id }],
    media: images.map((url) => ({ type: 'StillImage', format: 'image/jpeg', license, identifier: url, created: date, creator: who })),
    facts: [],
    relations: [],
    isInCluster: false,
    recordedBy: who,
    identifiedBy: who,
    geodeticDatum: 'WGS84',
    class: t.cls,
    countryCode: 'DK',
    recordedByIDs: [],
    identifiedByIDs: [],
    gbifRegion: 'EUROPE',
    country: 'Denmark',
    publishedByGbifRegion: 'EUROPE',
    identifier: id,
    catalogNumber: `Arter_${id}`,
    vernacularName: t.vernacular,
    institutionCode: 'MST-and-NHMD',
    dynamicProperties: JSON.stringify({ Substrate: pick(['', 'Jord', 'Død ved', 'Mos']) }),
    eventTime: `${two(next() % 24)}:${two(next() % 60)}:27.000+02:00`,
    language: 'da',
    gbifID: String(4900000000 + i * 7919),
    occurrenceID: `https://arter.dk/observation/record-details/${id}`,
    bibliographicCitation: 'Arter.dk Miljøstyrelsen',
    taxonID: `MSTSNM:Arter:${uuid()}`,
  };
  if (next() % 4 === 0) e.habitat = 'Løvskov, på jord under eg og bøg\tved sø';
  if (next() % 10 === 0) e.occurrenceRemarks = 'Set ved "Store Sø" – 3 eks.\nFotograferet.';
  return e;
}

const answer = {
  offset: 0,
  limit: results,
  endOfRecords: false,
  count: 765,
  results: Array.from({ length: results }, (_, i) => entry(i)),
  facets: [],
};
const text = JSON.stringify(answer);
if (out) writeFileSync(out, text);
else process.stdout.write(text);
