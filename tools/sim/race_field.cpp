// Name pools and the draw of a field.
#include "sim/race_field.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <string_view>
#include <utility>

namespace pyx::sim {
namespace {

// sectorShare splits the reference lap into three sectors; each track's shares add up to 1.0.
struct TrackDesign {
  std::string_view name;
  std::string_view meeting;
  double referenceLapMs;
  std::array<double, 3> sectorShare;
};

constexpr std::array<TrackDesign, 4> kTracks{{
    {"Valmont Ring", "Valmont 6 Hours", 101'500, {0.30, 0.38, 0.32}},
    {"Circuit des Hautes Fagnes", "Fagnes 1000 km", 124'800, {0.33, 0.36, 0.31}},
    {"Northmoor Raceway", "Northmoor 4 Hours", 94'200, {0.29, 0.40, 0.31}},
    {"Autodromo della Serra", "Serra 8 Hours", 108'900, {0.32, 0.35, 0.33}},
}};

// A car's lap is the track's reference lap times lapFactor; the shares add up to 1.0 over the
// three classes, and "Orca 07" is listed twice, so it is drawn two times in three for LMP2.
struct ClassDesign {
  std::string_view name;
  double lapFactor;  // against the track's reference lap
  double topSpeedKmh;
  std::array<std::string_view, 3> models;
  double share;  // of the field
};

constexpr std::array<ClassDesign, 3> kClasses{{
    {"HYPER", 1.000, 332.0, {"Aurora HX-9", "Vanta LMH", "Corvid R-Hybrid"}, 0.25},
    {"LMP2", 1.058, 314.0, {"Orca 07", "Lynx P217", "Orca 07"}, 0.25},
    {"GT3", 1.142, 286.0, {"Marten GT3", "Ibex RS GT3", "Heron 296 GT3"}, 0.50},
}};

// 24 team words; after 24 cars a word comes round again with another suffix (see the team line in
// makeRaceField).
constexpr std::array<std::string_view, 24> kTeamWords{
    "Northwind",   "Blue Hollow", "Kessler",  "Iron Lake", "Sable",     "Orchard",
    "Vireo",       "Halcyon",     "Redcliff", "Montclair", "Astrand",   "Gilded Fox",
    "Brightwater", "Tamarind",    "Corvale",  "Emberline", "Saltmarsh", "Quillon",
    "Westerly",    "Lanthorn",    "Pinewood", "Ravel",     "Oakhurst",  "Silvermere"};

constexpr std::array<std::string_view, 6> kTeamSuffix{"Racing",    "Motorsport",  "Competition",
                                                      "Autosport", "Racing Team", "Engineering"};

struct Person {
  std::string_view first;
  std::string_view last;
  std::string_view country;
};

// Last names start with three ASCII letters, which make the short name.
constexpr std::array<Person, 48> kPeople{{
    {"Mara", "Vandersteen", "BEL"}, {"Eirik", "Solheim", "NOR"},    {"Zoé", "Marchetti", "FRA"},
    {"Jonas", "Brandt", "GER"},     {"Luca", "Ferrandi", "ITA"},    {"Aiko", "Tanabe", "JPN"},
    {"Tomás", "Aranda", "ESP"},     {"Olivia", "Hartley", "GBR"},   {"Mateus", "Carvalho", "BRA"},
    {"Sanne", "Kuipers", "NED"},    {"Jörg", "Reinholt", "AUT"},    {"Nicolás", "Ibarra", "ARG"},
    {"Freya", "Lindqvist", "SWE"},  {"Pieter", "Claes", "BEL"},     {"Camille", "Roussel", "FRA"},
    {"Ethan", "Calloway", "USA"},   {"Kenji", "Morioka", "JPN"},    {"Łukasz", "Nowicki", "POL"},
    {"Marta", "Oliveira", "POR"},   {"Henrik", "Dahl", "DEN"},      {"Chiara", "Bellini", "ITA"},
    {"Rafael", "Quintero", "MEX"},  {"Anouk", "Verhoeven", "NED"},  {"Felix", "Wagner", "GER"},
    {"Isla", "McAllister", "GBR"},  {"Ségolène", "Duret", "FRA"},   {"Arjun", "Mehta", "IND"},
    {"Noah", "Fischer", "SUI"},     {"Elena", "Petrova", "BUL"},    {"Mikko", "Laakso", "FIN"},
    {"Ruben", "Vos", "NED"},        {"Hana", "Novak", "CZE"},       {"Diego", "Salvatierra", "CHI"},
    {"Grace", "Whitfield", "AUS"},  {"Stefan", "Ionescu", "ROU"},   {"Yara", "Haddad", "LBN"},
    {"Owen", "Prescott", "CAN"},    {"Lena", "Hoffmann", "GER"},    {"Matteo", "Galli", "ITA"},
    {"Sofía", "Navarro", "ESP"},    {"Thibault", "Lemaire", "BEL"}, {"Kai", "Andersen", "DEN"},
    {"Nadia", "Karimova", "KAZ"},   {"Bruno", "Teixeira", "BRA"},   {"Ivy", "Tremblay", "CAN"},
    {"Oskar", "Berglund", "SWE"},   {"Julien", "Faure", "FRA"},     {"Amelia", "Rowntree", "NZL"},
}};

// Only a to z change; every other byte, including those of multibyte UTF-8 characters, passes
// through unchanged.
std::string upperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// 0..size-1 in random order.
std::vector<std::size_t> shuffledIndices(SimRandom& random, std::size_t size) {
  std::vector<std::size_t> order(size);
  std::iota(order.begin(), order.end(), 0);
  // Fisher-Yates from the back: each position i-1 is swapped with one drawn by pick(0, i - 1);
  // sizes 0 and 1 come back in order.
  for (std::size_t i = size; i > 1; --i) {
    std::swap(order[i - 1],
              order[static_cast<std::size_t>(random.pick(0, static_cast<std::int64_t>(i) - 1))]);
  }
  return order;
}

}  // namespace

RaceField makeRaceField(SimRandom& random, int carCount) {
  RaceField field;
  // One of the four tracks, chosen by index.
  const TrackDesign& design = kTracks[static_cast<std::size_t>(random.pick(0, kTracks.size() - 1))];
  field.track.name = design.name;
  field.track.meeting = design.meeting;
  field.track.competition = "Endurance Series";
  field.track.referenceLapMs = design.referenceLapMs;
  std::copy(design.sectorShare.begin(), design.sectorShare.end(), field.track.sectorShare);

  // Distinct bibs from 1..99; the grid is sorted by class, fastest first,
  // with a random order inside each class, as in qualifying by class.
  const std::vector<std::size_t> bibs = shuffledIndices(random, 99);
  // Drivers are first names paired with last names from the pool, each pair
  // at most once, so a full field of 180 drivers has no namesakes.
  std::size_t person = 0;
  // 48 x 48 = 2304 name pairs; index p stands for first name p / 48 with last name p % 48, so no
  // pair repeats while `person` walks forward through the list.
  const std::vector<std::size_t> people = shuffledIndices(random, kPeople.size() * kPeople.size());
  const std::vector<std::size_t> teams = shuffledIndices(random, kTeamWords.size());

  std::size_t made = 0;
  for (std::size_t c = 0; c < kClasses.size(); ++c) {
    const ClassDesign& klass = kClasses[c];
    // Each class but the last gets its share rounded to the nearest count, and the last takes the
    // remainder so the counts add up to carCount: for 30 cars, HYPER 30 x 0.25 + 0.5 gives 8, LMP2
    // 8, GT3 14.
    const std::size_t count = c + 1 == kClasses.size()
                                  ? static_cast<std::size_t>(carCount) - made
                                  : static_cast<std::size_t>(carCount * klass.share + 0.5);
    for (std::size_t i = 0; i < count; ++i, ++made) {
      SimCar car;
      // bibs holds 99 entries read one per car, so carCount must not exceed 99; the shuffle makes
      // the bibs distinct within 1..99.
      car.bib = std::to_string(bibs[made] + 1);
      car.klass = klass.name;
      car.model = klass.models[static_cast<std::size_t>(random.pick(0, klass.models.size() - 1))];
      // Team words cycle every 24 cars and the suffix moves on by one each cycle: cars 0 and 24
      // share the word teams[0] but get suffixes t % 6 and (t + 1) % 6, so up to 144 cars never
      // share a team name.
      const std::size_t team = teams[made % teams.size()];
      car.team = std::string(kTeamWords[team]) + " " +
                 std::string(kTeamSuffix[(team + made / teams.size()) % kTeamSuffix.size()]);
      // A spread of plus or minus 1.2% around the class lap; HYPER at Valmont Ring gives 100,282
      // to 102,718 ms.
      car.baseLapMs = design.referenceLapMs * klass.lapFactor * (1.0 + random.between(-0.012, 0.012));
      car.topSpeedKmh = klass.topSpeedKmh * (1.0 + random.between(-0.015, 0.015));
      // One to three drivers per car, each taking the next unused name pair.
      const std::int64_t driverCount = random.pick(1, 3);
      for (std::int64_t d = 1; d <= driverCount; ++d) {
        const std::size_t pair = people[person++];
        const Person& first = kPeople[pair / kPeople.size()];
        const std::string_view last = kPeople[pair % kPeople.size()].last;
        // The id joins bib and seat, so bib 7's second driver gets 702; the country follows the
        // first name's person, not the last name's.
        car.drivers.push_back(SimDriver{
            .first = std::string(first.first),
            .last = std::string(last),
            .shortName = upperAscii(last.substr(0, 3)),
            .country = std::string(first.country),
            .id = (static_cast<std::int64_t>(bibs[made]) + 1) * 100 + d,
            .pace = 1.0 + random.between(0.0, 0.008),
        });
      }
      field.cars.push_back(std::move(car));
    }
  }
  // Shuffle inside each class for the grid.
  std::size_t begin = 0;
  // The class loop made cars in class order, so each class forms one contiguous block, and each
  // block gets its own shuffle.
  while (begin < field.cars.size()) {
    std::size_t end = begin;
    while (end < field.cars.size() && field.cars[end].klass == field.cars[begin].klass) ++end;
    const std::vector<std::size_t> order = shuffledIndices(random, end - begin);
    std::vector<SimCar> block;
    // Copies into a separate block because writing back in place would overwrite cars the
    // permutation has yet to read.
    for (const std::size_t i : order) block.push_back(field.cars[begin + i]);
    std::move(block.begin(), block.end(), field.cars.begin() + static_cast<std::ptrdiff_t>(begin));
    begin = end;
  }
  // Grid positions 1..n follow the final order.
  for (std::size_t i = 0; i < field.cars.size(); ++i) field.cars[i].gridPosition = static_cast<int>(i + 1);
  return field;
}

}  // namespace pyx::sim
